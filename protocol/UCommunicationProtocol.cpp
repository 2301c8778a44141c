/*
 * Sends and receives terminal frames over a net::IOHandler, numbers the outgoing ones, checks the
 * incoming ones and keeps the latest records in a short history. Send_Msg numbers, records and
 * writes a frame under one hold of mutex_, so numbers reach the wire in order. Receive_Msg reads
 * without that mutex, feeding the parser the length field and then the body; it answers EE through
 * Send_Msg and passes frames other than EE and EO through Checks to the trace and OnMsgReceived.
 * The callbacks run with mutex_ released, so a handler may itself send.
 */
#include "protocol/UCommunicationProtocol.h"

#include <stdexcept>

#include "common/Utf8.h"
#include "protocol/FrameCodec.h"

std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool MessageHas(const std::string& message, const std::string& needle) {
    // An empty needle would be found in any message, so it is ruled out first.
    return !needle.empty() && UpperAscii(message).find(UpperAscii(needle)) != std::string::npos;
}

TCommunicationProtocol::TCommunicationProtocol() = default;

void TCommunicationProtocol::Log(const std::string& text, TColor color) {
    if (OnLog) OnLog(this, "Communication Protocol :: " + text, color);
}

void TCommunicationProtocol::AddToHistory(TCommunicationProtocolDataPtr item) {
    while (FHistoryList_.size() >= FHistoryListMaximum_) FHistoryList_.pop_front();
    FHistoryList_.push_back(std::move(item));
}

std::size_t TCommunicationProtocol::HistoryCount() const {
    std::lock_guard lock(mutex_);
    return FHistoryList_.size();
}

// Index 0 is the oldest record kept. Once the history is full, each new frame moves the others
// down by one, so an index does not name the same frame for long.
TCommunicationProtocolDataPtr TCommunicationProtocol::ReadMsg(int Index) const {
    std::lock_guard lock(mutex_);
    if (FHistoryList_.empty()) return nullptr;
    if (Index < 0 || std::size_t(Index) >= FHistoryList_.size())
        throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
    return FHistoryList_[std::size_t(Index)];
}

void TCommunicationProtocol::Reset_Msg_Count() {
    std::lock_guard lock(mutex_);
    FpocetMsgSended_ = 0;
    FpocetMsgReceived_ = 0;
    FlastMsgNum_ = 0;
}

// An empty result has several causes: empty input, ill-formed UTF-8, ANSI bytes that are all zero,
// or an encoding name other than these two.
std::string TCommunicationProtocol::Decode(const net::Bytes& fBytes, const std::string& encoding) {
    if (encoding == "UTF8") {
        std::string s(fBytes.begin(), fBytes.end());
        return utf8::IsValid(s) ? s : std::string();
    }
    if (encoding == "ANSI") return protocol::AnsiDecode(fBytes.data(), fBytes.size());
    return {};
}

net::Bytes TCommunicationProtocol::Decode(const std::string& fText, const std::string& encoding,
                                          bool AutoSetBytes) {
    net::Bytes result;
    Decode(fText, encoding, AutoSetBytes, result);
    return result;
}

void TCommunicationProtocol::Decode(const std::string& fText, const std::string& encoding,
                                    bool AutoSetBytes, net::Bytes& result) {
    // This branch replaces the array whatever AutoSetBytes says; an unknown encoding leaves the
    // array as it was.
    if (encoding == "UTF8") {
        result.assign(fText.begin(), fText.end());
    } else if (encoding == "ANSI") {
        // One byte per UTF-16 unit, not per UTF-8 byte: "Příchod" takes 9 bytes in memory but gets
        // 7 here.
        if (AutoSetBytes) result.assign(utf8::ToUtf16(fText).size(), 0);
        // A caller's array shorter than the text gets what fits, never more.
        protocol::AnsiEncode(fText, result.data(), result.size());
    }
}

TCommunicationProtocolDataPtr TCommunicationProtocol::Send_Msg(net::IOHandler& AIOHandler,
                                                               const std::string& AMsg,
                                                               std::uint16_t AID,
                                                               const std::string& CMD) {
    const std::size_t n = AMsg.size();  // UTF-8 in memory: its bytes are the wire bytes
    if (n > kMaxDataBytes)
        throw std::length_error("Send_Msg :: data of " + std::to_string(n) +
                                " bytes exceeds the limit of 65526 bytes");
    // EE and EO carry the current count without raising it: after three numbered frames an EE goes
    // out as 3 and the next numbered frame as 4.
    const bool numbered = CMD != "EE" && CMD != "EO";
    const std::string cmd = utf8::Prefix(CMD, 2);

    auto record = std::make_shared<TCommunicationProtocolData>();
    record->IDperiferie = AID;
    record->cmd = cmd;
    record->MsgData = AMsg;
    record->Fkonec = 0xFF;
    {
        // Fixed before waiting for the lock; fixed afterwards, a sender held up by another would
        // start its own write with a fresh allowance.
        const net::Deadline deadline = AIOHandler.WriteDeadline();
        std::unique_lock lock(mutex_, std::defer_lock);
        // A sender that gives up here has not yet touched the counter or the history, so it leaves
        // no gap in the numbers.
        if (!lock.try_lock_until(deadline)) {
            AIOHandler.EndAfterFailedWrite();
            throw net::WriteTimeoutError();
        }
        // The lock keeps the increment and the read below together; the counter is atomic as well
        // because CountMsgSended reads it without the lock. After 65535 it wraps to 0.
        if (numbered) ++FpocetMsgSended_;
        const std::uint16_t number = FpocetMsgSended_;
        record->MsgNumber = number;

        const net::Bytes frame = protocol::EncodeFrame(number, AID, cmd, AMsg);
        // History and trace come before the write, so a frame whose write throws still appears in
        // both, while OnMsgSent is not called for it.
        AddToHistory(record);
        if (trace_) {
            protocol::WireFrame traced;
            traced.number = number;
            traced.id = AID;
            traced.cmdField = protocol::CommandField(cmd);
            traced.data = AMsg;
            trace_->Record(TracedFrame::Direction::Out, traced);
        }
        AIOHandler.Write(frame.data(), frame.size(), deadline);
    }
    if (OnMsgSent) OnMsgSent(this, record);
    return record;
}

// Findings are only reported; the caller delivers the frame whatever they are.
std::string TCommunicationProtocol::Checks(net::IOHandler& io,
                                           const TCommunicationProtocolData& d) {
    std::string problems;
    const auto problem = [&](const std::string& text) {
        problems += (problems.empty() ? "" : "; ") + text;
        Log("Receive :: output check :: " + text, clr::Red);
    };
    const std::uint16_t last = FlastMsgNum_;
    // After 4 the next number has to be 5. If 6 arrives it is reported and becomes the new base,
    // so a following 7 passes.
    if (int(d.MsgNumber) - 1 != int(last)) {
        FlastMsgNum_ = d.MsgNumber;
        problem("nesouhlasi souslednost zprav MyLastNum:" + std::to_string(last) +
                " | OtherReceivedNum:" + std::to_string(d.MsgNumber));
    }
    if (d.IDperiferie == 0) problem("neplatne ID periferie");
    if (d.Fkonec != 0xFF) {
        problem("spatny ukoncovaci znak");
        io.DiscardInput();
    }
    return problems;
}

TCommunicationProtocolDataPtr TCommunicationProtocol::Receive_Msg(net::IOHandler& AIOHandler,
                                                                  int AReadTimeout) {
    std::shared_ptr<TCommunicationProtocolData> d;
    protocol::WireFrame frame;
    try {
        AIOHandler.SetReadTimeout(AReadTimeout);
        // The length field, then exactly the body it announces: never a byte of the next
        // frame. A read timeout leaves the parser where it was, so the next call goes on
        // with the same frame instead of taking body bytes for a length.
        net::Bytes buf;
        // Already true when an earlier call timed out in the body: the record in partial_ is then
        // in the history, and only the body remains to be read.
        if (!parser_.HaveLength()) {
            AIOHandler.ReadBytes(buf, parser_.Wanted(), false);
            const auto head = parser_.Feed(buf.data(), buf.size());
            partial_ = std::make_shared<TCommunicationProtocolData>();
            {
                std::lock_guard lock(mutex_);
                AddToHistory(partial_);
            }
            if (head.status == protocol::FrameParser::Status::ShortLength) {
                if (trace_)
                    trace_->RecordBroken(
                        buf, "neplatna delka zpravy: " + std::to_string(parser_.Length()));
                // No room for number, identifier, command and end byte: the stream has lost
                // its framing, and nothing after it can be trusted.
                Log("Receive :: output check :: neplatna delka zpravy: " +
                        std::to_string(parser_.Length()) + " :: spojeni bude ukonceno",
                    clr::Red);
                parser_.Reset();
                partial_.reset();
                AIOHandler.Shutdown();
                return nullptr;
            }
        }
        AIOHandler.ReadBytes(buf, parser_.Wanted(), false);
        // Exactly the missing bytes are fed, so this completes the frame and the status needs no
        // test.
        parser_.Feed(buf.data(), buf.size());
        frame = parser_.TakeFrame();
        // Emptied together with the parser's restart in TakeFrame, so the next call begins a new
        // record.
        d = std::move(partial_);
        d->MsgNumber = frame.number;
        d->IDperiferie = frame.id;
        d->cmd = frame.Command();
        d->MsgData = frame.Text();
        if (!frame.DataWellFormed()) d->BadData = frame.data;
        d->Fkonec = frame.end;

        // Both echo commands return before the common recording below. Tracing here also puts a
        // received EE ahead of the EO that Send_Msg traces.
        if (trace_ && (d->cmd == "EE" || d->cmd == "EO"))
            trace_->Record(TracedFrame::Direction::In, frame);
        // Echoes skip Checks, the last received number, the received counter and OnMsgReceived,
        // which fits their not advancing the sender's count.
        if (d->cmd == "EE") {
            Send_Msg(AIOHandler, "", d->IDperiferie, "EO");
            return d;
        }
        if (d->cmd == "EO") {
            Log("Come EO : echo answer from client", clr::Silver);
            return d;
        }
    } catch (const net::ClosedGracefullyError&) {
        Log("Receive :: Closed Gracefully", clr::Silver);
        return nullptr;
    }

    std::string problems;
    try {
        // If a log handler throws in here, problems stays empty and the frame still goes on to the
        // trace and the receiver.
        problems = Checks(AIOHandler, *d);
    } catch (const std::exception& e) {
        if (OnException) OnException(this, e);
    }
    if (trace_) {
        // Checks does not look at the data, so this finding goes into the trace without a log
        // line.
        if (!frame.DataWellFormed())
            problems += (problems.empty() ? "" : "; ") + std::string("data nejsou platne UTF-8");
        trace_->Record(TracedFrame::Direction::In, frame, std::move(problems));
    }
    // Set even when Checks threw, so the next frame is compared with this one.
    FlastMsgNum_ = d->MsgNumber;
    ++FpocetMsgReceived_;
    try {
        if (OnMsgReceived) OnMsgReceived(this, d);
    } catch (const net::ClosedGracefullyError&) {
        // A link found closed inside the handler does not undo the receipt: d is still returned.
        // Other exceptions from the handler pass to the caller.
        Log("Receive :: Closed Gracefully", clr::Silver);
    }
    return d;
}
