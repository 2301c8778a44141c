// Command line of kvt-loadgen.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

#include "database/FirebirdEnv.h"

namespace loadgen {

enum class Mode { Relay, Reconnect, Direct, Idle, Events, Attach };

// A command line that cannot be run; the text says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    static constexpr double kMaxSeconds = 3600.0;  // hard cap on every timed phase
    static constexpr std::int64_t kMaxCount = 50'000'000;

    Mode mode = Mode::Relay;
    std::uint16_t port = 8800;
    int terminals = 1;
    std::uint16_t firstId = 1000;
    double durationS = 10.0;
    std::int64_t count = 0;  // 0: bounded by the duration alone
    int rateMs = 0;          // pause between one terminal's passages; 0 is a closed loop
    int timeoutMs = 10000;   // for an answer, a connection or a registration
    double holdS = 10.0;
    int connectWindow = 64;  // connections being set up at once
    pid_t serverPid = 0;
    pid_t dbPid = 0;  // a database server process whose memory is reported
    std::string database;
    std::string dbUser = "SYSDBA";
    std::string dbCharSet = "UTF8";
    std::string dbPassword;  // from KVT_DB_PASSWORD only, never from the command line
    // The embedded engine's mode; Super opens the file for this process alone.
    EmbeddedMode embeddedMode = EmbeddedMode::SuperClassic;
    double eventsWaitS = 15.0;
    double lingerS = 3.0;
    bool json = false;
    bool firstPassage = false;    // attach mode: one passage on each new attachment
    bool closingPassage = false;  // attach mode: an "SD" passage on each before the detach
    int reconnectMs = 500;        // reconnect mode: pause before a lost terminal connects again
    std::string answeredFile;     // relay modes: every answered passage's data, one a line
    bool help = false;
};

// Throws UsageError.
Options ParseOptions(const std::vector<std::string>& args);
std::string UsageText();
const char* ModeName(Mode mode);

}  // namespace loadgen
