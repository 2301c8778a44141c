// Many simulated terminals on one thread: non-blocking loopback sockets under one epoll set.
// The pool connects and registers every terminal (first frame "PR"), answers echo requests
// itself and hands every other frame to a handler that plays the scenario.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "tools/loadgen/Frame.h"
#include "tools/loadgen/Stats.h"

namespace loadgen {

enum class TerminalState { Idle, Connecting, Registering, Ready, Closed };

struct Terminal {
    std::size_t index = 0;
    std::uint16_t id = 0;
    int fd = -1;
    TerminalState state = TerminalState::Idle;
    std::uint16_t sentCount = 0;  // numbered frames sent, as the engine counts them
    FrameReader reader;
    Bytes out;
    std::size_t outPos = 0;
    bool watchingWrite = false;
    Clock::time_point setupStart{};  // connect started
    Clock::time_point registeredAt{};
    Clock::time_point dueAt = Clock::time_point::max();
    bool closedByPeer = false;
};

// Why the pool ended a link.
enum class CloseReason { ByPeer, ConnectFailed, Refused, SetupTimeout, BrokenStream, ByUs };

class PoolHandler {
public:
    virtual ~PoolHandler() = default;
    // The first numbered frame came back: the terminal is registered.
    virtual void OnRegistered(Terminal&, const Frame&, Clock::time_point) {}
    // A numbered frame after registration.
    virtual void OnFrame(Terminal&, const Frame&, Clock::time_point) {}
    // A link ended, whoever ended it.
    virtual void OnClosed(Terminal&, CloseReason, Clock::time_point) {}
    // The time given to Schedule has come.
    virtual void OnDue(Terminal&, Clock::time_point) {}
    // About every 50 ms, for the scenario's own deadlines.
    virtual void OnTick(Clock::time_point) {}
};

struct PoolConfig {
    std::uint16_t port = 8800;
    int terminals = 1;
    std::uint16_t firstId = 1000;
    int connectWindow = 64;
    int setupTimeoutMs = 10000;  // from the connect to the registration answer
    std::string registerData = "karta 0";
};

struct PoolCounters {
    std::int64_t registered = 0;
    std::int64_t connectFailures = 0;
    std::int64_t refused = 0;  // an "M" frame instead of the registration answer
    std::int64_t setupTimeouts = 0;
    std::int64_t closedByPeer = 0;  // after registration
    std::int64_t brokenStreams = 0;
    std::int64_t echoRequests = 0;  // "EE" received and answered
    std::int64_t echoAnswers = 0;   // "EO" received
    Clock::time_point firstConnect{};
    Clock::time_point lastRegistered{};
};

class TerminalPool {
public:
    TerminalPool(const PoolConfig& config, PoolHandler& handler);
    ~TerminalPool();
    TerminalPool(const TerminalPool&) = delete;
    TerminalPool& operator=(const TerminalPool&) = delete;

    // Runs the loop until done() holds or the deadline passes; true when done() held.
    bool Run(Clock::time_point deadline, const std::function<bool()>& done);
    // True once every terminal has either registered or failed to.
    bool SetupFinished() const { return notStarted_ == 0 && inSetup_ == 0; }

    // Sends one frame with the terminal's identifier; numbered unless an echo command.
    void Send(Terminal& t, std::string_view cmd, std::string_view data);
    void Schedule(Terminal& t, Clock::time_point due);
    void Close(Terminal& t, CloseReason reason);
    // Connects a closed terminal again and registers it afresh (a terminal that reboots).
    void Restart(Terminal& t, Clock::time_point now);
    void CloseAll();

    std::vector<Terminal>& Terminals() { return terminals_; }
    const PoolCounters& Counters() const { return counters_; }
    std::size_t Open() const;  // registered and still connected

private:
    void StartConnects(Clock::time_point now);
    void StartConnect(Terminal& t, Clock::time_point now);
    void Connected(Terminal& t, Clock::time_point now);
    void OnEvent(Terminal& t, std::uint32_t events, Clock::time_point now);
    void ReadAll(Terminal& t, Clock::time_point now);
    void HandleFrame(Terminal& t, const Frame& f, Clock::time_point now);
    void Flush(Terminal& t);
    void WatchWrite(Terminal& t, bool on);
    void FireDue(Clock::time_point now);
    void CheckSetupTimeouts(Clock::time_point now);

    PoolConfig config_;
    PoolHandler& handler_;
    int epoll_ = -1;
    std::vector<Terminal> terminals_;
    std::size_t nextToStart_ = 0;
    std::size_t notStarted_ = 0;
    std::size_t inSetup_ = 0;
    PoolCounters counters_;
    using DueEntry = std::pair<Clock::time_point, std::size_t>;
    std::priority_queue<DueEntry, std::vector<DueEntry>, std::greater<>> due_;
    Clock::time_point lastTick_{};
};

}  // namespace loadgen
