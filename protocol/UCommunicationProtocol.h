// The terminals' binary frame and the engine that reads, writes, numbers and checks it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/TcpServer.h"
#include "protocol/FrameCodec.h"
#include "protocol/FrameTrace.h"
#include "protocol/LogTypes.h"

// One frame in decoded form. Text is UTF-8 in memory.
struct TCommunicationProtocolData {
    std::uint16_t MsgNumber = 0;
    std::uint16_t IDperiferie = 0;
    std::string cmd;
    std::string MsgData;
    std::uint8_t Fkonec = 0;
    // The data bytes as received when they are not well-formed UTF-8 (MsgData is then
    // empty); empty otherwise.
    std::string BadData;
};
// The history owns its records; a caller that holds one keeps it alive even after the
// history has moved on (the other thread's sends may push it out at any time).
using TCommunicationProtocolDataPtr = std::shared_ptr<const TCommunicationProtocolData>;

class TCommunicationProtocol {
public:
    using TcpOnMsgReceived =
        std::function<void(TCommunicationProtocol* Sender, const TCommunicationProtocolDataPtr&)>;
    using TcpOnMsgSent = TcpOnMsgReceived;
    using TcpOnException =
        std::function<void(TCommunicationProtocol* Sender, const std::exception&)>;

    static constexpr std::size_t kMaxDataBytes = protocol::kMaxDataBytes;
    static constexpr std::uint16_t kMinLength = protocol::kMinLength;

    TCommunicationProtocol();
    TCommunicationProtocol(const TCommunicationProtocol&) = delete;
    TCommunicationProtocol& operator=(const TCommunicationProtocol&) = delete;

    // Builds, numbers and writes one frame. Safe to call from several threads: the
    // numbering, the history and the write of one frame never interleave with another's.
    // The whole send, waiting for another thread's frame included, keeps to the handler's
    // write deadline; one that cannot ends the link (net::IOHandler::Write).
    // Data above kMaxDataBytes is refused with std::length_error before anything happens.
    TCommunicationProtocolDataPtr Send_Msg(net::IOHandler& AIOHandler, const std::string& AMsg,
                                           std::uint16_t AID, const std::string& CMD);
    // Reads one frame; nullptr when the peer closed the link (or sent a length that cannot
    // hold a frame, after which the link is closed). Connection thread only.
    TCommunicationProtocolDataPtr Receive_Msg(net::IOHandler& AIOHandler, int AReadTimeout);
    // nullptr on an empty history; an index outside a non-empty one throws std::out_of_range.
    TCommunicationProtocolDataPtr ReadMsg(int Index) const;
    void Reset_Msg_Count();

    static std::string Decode(const net::Bytes& fBytes, const std::string& encoding);
    static net::Bytes Decode(const std::string& fText, const std::string& encoding,
                             bool AutoSetBytes);
    // The same with the caller's array: without AutoSetBytes its bytes beyond the text stay.
    static void Decode(const std::string& fText, const std::string& encoding, bool AutoSetBytes,
                       net::Bytes& result);

    std::size_t HistoryCount() const;
    // Records every frame sent and received from now on (nullptr: none). Set before the
    // connection's thread starts reading.
    void SetTrace(std::shared_ptr<FrameTrace> trace) { trace_ = std::move(trace); }
    const std::shared_ptr<FrameTrace>& Trace() const { return trace_; }
    std::uint16_t CountMsgSended() const { return FpocetMsgSended_.load(); }
    std::uint16_t CountMsgReceived() const { return FpocetMsgReceived_.load(); }

    TcpOnMsgReceived OnMsgReceived;
    TcpOnMsgSent OnMsgSent;
    TcpOnException OnException;
    TcpOnLog OnLog;

private:
    void Log(const std::string& text, TColor color);
    void AddToHistory(TCommunicationProtocolDataPtr item);  // caller holds mutex_
    // Logs what is wrong with a received frame; returns the same texts for the trace.
    std::string Checks(net::IOHandler& io, const TCommunicationProtocolData& d);

    // Guards the sent-frame counter, the history and the ordering of whole-frame writes.
    // Timed: a sender waits for another's blocked write no longer than its own deadline.
    mutable locking::DeadlineMutex mutex_;
    std::atomic<std::uint16_t> FpocetMsgSended_{0};
    std::atomic<std::uint16_t> FpocetMsgReceived_{0};
    std::atomic<std::uint16_t> FlastMsgNum_{0};
    std::deque<TCommunicationProtocolDataPtr> FHistoryList_;
    const std::uint16_t FHistoryListMaximum_ = 10;
    // The frame being read, kept across read timeouts so that a frame that arrives slowly
    // is still read whole and the stream keeps its framing. Connection thread only.
    protocol::FrameParser parser_;
    std::shared_ptr<TCommunicationProtocolData> partial_;
    std::shared_ptr<FrameTrace> trace_;  // set before the connection runs, then only read
};
