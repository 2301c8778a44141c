// The last frames of one terminal in both directions, as they went over the wire, for
// whoever debugs the terminal: bounded, in memory, and absent (a null pointer) while the
// trace is switched off, so that an engine without one pays a single test per frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/FrameCodec.h"

struct TracedFrame {
    enum class Direction { In, Out };
    std::uint64_t seq = 0;  // 1, 2, ... in the order recorded, per trace
    std::chrono::system_clock::time_point time;
    Direction direction = Direction::In;
    std::uint16_t number = 0;
    std::uint16_t id = 0;
    std::string cmd;
    std::string data;        // the data as text; empty when it is not UTF-8
    protocol::Bytes bytes;   // the frame as on the wire, cut at kMaxBytes
    std::size_t length = 0;  // the frame's full size in bytes
    std::string problem;     // what was wrong with a received frame; empty when nothing
};

// What the traces of a process may hold together: bytes shared out equally among the traces
// that exist, so that thousands of terminals cost a bounded amount however deep each trace
// may be. Any thread.
class FrameTraceBudget {
public:
    explicit FrameTraceBudget(std::size_t bytes) : bytes_(bytes) {}
    void SetBytes(std::size_t bytes) { bytes_ = bytes; }
    std::size_t Bytes() const { return bytes_.load(); }
    std::size_t Traces() const { return traces_.load(); }
    std::size_t PerTrace() const {
        return bytes_.load() / std::max<std::size_t>(1, traces_.load());
    }

private:
    friend class FrameTrace;
    std::atomic<std::size_t> bytes_;
    std::atomic<std::size_t> traces_{0};
};

class FrameTrace {
public:
    // A frame keeps at most this many of its bytes (and of its data text): enough to read a
    // frame, and a trace of N frames stays under N * (kMaxBytes * 2 + ~200) bytes whatever
    // the terminals send.
    static constexpr std::size_t kMaxBytes = 256;
    // A trace keeps at least its last few frames, whatever its share of the budget.
    static constexpr std::size_t kMinFrames = 4;

    // depth: frames kept at most; budget (none: unbounded but for depth): the share of the
    // process's trace memory that this trace may hold.
    explicit FrameTrace(std::size_t depth, std::shared_ptr<FrameTraceBudget> budget = nullptr);
    ~FrameTrace();
    FrameTrace(const FrameTrace&) = delete;
    FrameTrace& operator=(const FrameTrace&) = delete;
    // The bytes the trace holds now (an estimate of its frames' footprint).
    std::size_t Bytes() const;

    // Any thread.
    void Record(TracedFrame::Direction direction, const protocol::WireFrame& frame,
                std::string problem = {});
    // Bytes that never became a frame (a length that cannot hold one).
    void RecordBroken(const protocol::Bytes& bytes, std::string problem);
    // The frames recorded after seq, oldest first.
    std::vector<TracedFrame> Since(std::uint64_t seq) const;
    std::uint64_t LastSeq() const;

private:
    void Push(TracedFrame f);

    static std::size_t Footprint(const TracedFrame& f);

    const std::size_t depth_;
    const std::shared_ptr<FrameTraceBudget> budget_;
    // Guards the frames, their bytes and the sequence counter.
    mutable std::mutex mutex_;
    std::deque<TracedFrame> frames_;
    std::size_t bytes_ = 0;
    std::uint64_t seq_ = 0;
};

// The traces by device identifier: a registered terminal's connection files its trace
// here, and the trace stays after the terminal left, until it connects again or the book
// needs the room (the traces of terminals gone the longest go first). Attach, Detach and
// Find cost O(log n) under the lock whatever the crowd: thousands of terminals leave at
// once when a network goes, and each of them passes here.
class FrameTraceBook {
public:
    static constexpr std::size_t kKeptAfterLeaving = 256;

    explicit FrameTraceBook(std::size_t keptAfterLeaving = kKeptAfterLeaving)
        : kept_(keptAfterLeaving) {}

    void Attach(std::uint16_t id, std::shared_ptr<FrameTrace> trace);
    // The connection that held id has gone.
    void Detach(std::uint16_t id, const FrameTrace* trace);
    std::shared_ptr<const FrameTrace> Find(std::uint16_t id) const;
    // Traces kept of terminals that have left.
    std::size_t Departed() const;

private:
    struct Entry {
        std::shared_ptr<FrameTrace> trace;
        // Where the terminal stands in departed_ once it has left; end() while connected.
        std::list<std::uint16_t>::iterator departed;
    };
    const std::size_t kept_;
    // Guards the entries and the departed list.
    mutable std::mutex mutex_;
    std::map<std::uint16_t, Entry> entries_;
    // The identifiers whose terminals have left, the longest gone first.
    std::list<std::uint16_t> departed_;
};
