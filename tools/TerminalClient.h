// The terminal's side of a link to the server: connects, frames through the protocol engine,
// answers echo requests by itself and hands every frame to its owner as it goes by.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/TcpServer.h"
#include "protocol/UCommunicationProtocol.h"

namespace terminal {

// The server could not be reached (refused, unreachable, unknown host, connect timed out).
class ConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The link ended while we still needed it.
class LinkClosedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// No matching frame arrived in time.
class AnswerTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Direction { Sent, Received };

bool IsEcho(const TCommunicationProtocolData& d);
// One readable line: `-> [#3 id=7] PR "karta 123"`, or `<- EE [#3 id=7]` for the echo pair.
std::string FormatFrame(Direction dir, const TCommunicationProtocolData& d);
// The frame's bytes as hex, rebuilt from its fields the way the engine lays them out.
std::string FormatHex(const TCommunicationProtocolData& d);
// Text in double quotes, escaped by the program's one escaper (quotes, backslashes and
// every character that could shape the line).
std::string Quote(std::string_view text);

class TerminalClient {
public:
    // Called for every frame, sent or received, one at a time and in wire order: a reply
    // never shows up before the frame that it answers.
    using FrameHandler = std::function<void(Direction, const TCommunicationProtocolData&)>;
    // The engine's log lines (colour in 0x00BBGGRR; red marks a failed check).
    using LogHandler = std::function<void(const std::string&, TColor)>;
    using FramePredicate = std::function<bool(const TCommunicationProtocolData&)>;

    explicit TerminalClient(std::uint16_t id, FrameHandler onFrame = {}, LogHandler onLog = {});
    ~TerminalClient();
    TerminalClient(const TerminalClient&) = delete;
    TerminalClient& operator=(const TerminalClient&) = delete;

    std::uint16_t Id() const { return id_; }

    // Connects and starts the reader thread. Throws ConnectError.
    void Connect(const std::string& host, std::uint16_t port, int timeoutMs);
    // Ends the link and joins the reader; safe to call more than once.
    void Close();

    // Sends one frame with our identifier; numbered unless the command is "EE" or "EO".
    // Callable from any thread. Throws LinkClosedError once the link is gone.
    TCommunicationProtocolDataPtr Send(const std::string& cmd, const std::string& data);

    // Takes received frames, oldest first, until one matches; those before it are dropped.
    // Throws AnswerTimeoutError, or LinkClosedError when the link ends first.
    TCommunicationProtocolDataPtr WaitFor(const FramePredicate& match, int timeoutMs);
    // Forgets every received frame that no WaitFor has taken yet.
    void DropReceived();
    // Waits until every numbered frame sent has had a numbered frame back, the link has
    // ended or the time is up; true when all are answered.
    bool WaitAnswered(int timeoutMs);
    // True when the server ended the link within timeoutMs.
    bool WaitClosedByPeer(int timeoutMs);

    bool ClosedByPeer() const;
    // Why the link ended, for messages.
    std::string CloseReason() const;
    // The last numbered frame received, or nullptr.
    TCommunicationProtocolDataPtr LastReceived() const;

private:
    void ReadLoop();
    void Deliver(Direction dir, const TCommunicationProtocolData& d);  // caller holds deliver_

    const std::uint16_t id_;
    FrameHandler onFrame_;
    LogHandler onLog_;

    TCommunicationProtocol engine_;
    std::unique_ptr<net::IOHandler> io_;
    std::thread reader_;
    std::atomic<std::thread::id> readerId_{};
    std::atomic<bool> stopping_{false};
    // Echo answers that the engine sent inside a receive; shown after the request.
    std::vector<TCommunicationProtocolDataPtr> pendingEcho_;

    // Held from a send until its frame is shown, and while a received frame is shown.
    std::mutex deliver_;

    mutable std::mutex state_;
    std::condition_variable changed_;
    std::deque<TCommunicationProtocolDataPtr> inbox_;
    TCommunicationProtocolDataPtr lastReceived_;
    std::uint64_t numberedSent_ = 0;
    std::uint64_t numberedReceived_ = 0;
    bool closed_ = false;
    bool closedByPeer_ = false;
    std::string closeReason_;
};

}  // namespace terminal
