// The admin interface's audit trail: every login, logout, refusal and command, one line each,
// in a file of its own beside the other logs (audit_log.txt), so that it outlives a restart and
// the console's window of log lines. Any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class AuditLog {
public:
    static constexpr const char* kFile = "audit_log.txt";
    // What Last reads at most from the file's end: the newest lines are the ones asked for.
    static constexpr std::size_t kTailBytes = 4 * 1024 * 1024;

    explicit AuditLog(std::string path) : path_(std::move(path)) {}

    // Appends "YYYY-MM-DDThh:mm:ss :: text", the text escaped as in every log file. The file is
    // opened for each line (they are few), so a rotation needs no signal.
    void Write(std::string_view text);

    // Empty fields match every line. user: the name a line is about; device: a command's
    // target (or a refused request's device path); since: lines from this time on
    // ("YYYY-MM-DD" or "YYYY-MM-DDThh:mm[:ss]").
    struct Filter {
        std::string user, device, since;
    };
    // The last n lines that match, oldest first, from the last kTailBytes of the file.
    std::vector<std::string> Last(const Filter& filter, std::size_t n) const;

private:
    const std::string path_;
    // Guards the writes, so that two threads' lines never interleave.
    mutable std::mutex mutex_;
};
