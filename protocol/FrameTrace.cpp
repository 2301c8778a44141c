/*
 * Keeps a bounded log of each terminal's frames and finds those logs by device identifier. Both
 * ways of recording build their entry before taking the lock and hand it to Push, which numbers
 * it, stores it and drops old entries while depth or budget share is exceeded. Traces count
 * themselves into a shared budget when built and out when destroyed, so the share of each shrinks
 * as others appear. In the book, Detach queues an identifier for eviction and Attach takes it out
 * of that queue again.
 */
#include "protocol/FrameTrace.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/Utf8.h"

FrameTrace::FrameTrace(std::size_t depth, std::shared_ptr<FrameTraceBudget> budget)
    : depth_(depth == 0 ? 1 : depth), budget_(std::move(budget)) {
    if (budget_) ++budget_->traces_;
}

FrameTrace::~FrameTrace() {
    if (budget_) --budget_->traces_;
}

std::size_t FrameTrace::Footprint(const TracedFrame& f) {
    return sizeof(TracedFrame) + f.cmd.capacity() + f.data.capacity() + f.bytes.capacity() +
           f.problem.capacity();
}

std::size_t FrameTrace::Bytes() const {
    std::lock_guard l(mutex_);
    return bytes_;
}

void FrameTrace::Record(TracedFrame::Direction direction, const protocol::WireFrame& frame,
                        std::string problem) {
    TracedFrame f;
    // Taken before Push locks and numbers the frame, so with two threads recording at once the
    // times need not rise with seq.
    f.time = std::chrono::system_clock::now();
    f.direction = direction;
    f.number = frame.number;
    f.id = frame.id;
    f.cmd = frame.Command();
    f.data = utf8::Prefix(frame.Text(), kMaxBytes);
    protocol::Bytes bytes;
    protocol::AppendFrame(bytes, frame.number, frame.id, f.cmd, frame.data, frame.end);
    f.length = bytes.size();
    if (bytes.size() > kMaxBytes) bytes.resize(kMaxBytes);
    f.bytes = std::move(bytes);
    f.problem = std::move(problem);
    Push(std::move(f));
}

void FrameTrace::RecordBroken(const protocol::Bytes& bytes, std::string problem) {
    TracedFrame f;
    f.time = std::chrono::system_clock::now();
    f.length = bytes.size();
    f.bytes.assign(bytes.begin(),
                   bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), kMaxBytes)));
    f.problem = std::move(problem);
    Push(std::move(f));
}

void FrameTrace::Push(TracedFrame f) {
    std::lock_guard l(mutex_);
    f.seq = ++seq_;
    // Measured before the move below empties f.
    bytes_ += Footprint(f);
    frames_.push_back(std::move(f));
    // Read afresh at each push: 1,000,000 bytes over 100 traces give 10,000 each, and a trace that
    // grew larger earlier shrinks only at its own next push.
    const std::size_t share = budget_ ? budget_->PerTrace() : SIZE_MAX;
    while (frames_.size() > depth_ || (bytes_ > share && frames_.size() > kMinFrames)) {
        bytes_ -= Footprint(frames_.front());
        frames_.pop_front();
    }
}

std::vector<TracedFrame> FrameTrace::Since(std::uint64_t seq) const {
    std::lock_guard l(mutex_);
    std::vector<TracedFrame> out;
    // Since(0) returns everything held, as numbering starts at 1; a first seq above the one asked
    // for plus one shows that frames were dropped in between.
    for (const TracedFrame& f : frames_)
        if (f.seq > seq) out.push_back(f);
    return out;
}

std::uint64_t FrameTrace::LastSeq() const {
    std::lock_guard l(mutex_);
    return seq_;
}

void FrameTraceBook::Attach(std::uint16_t id, std::shared_ptr<FrameTrace> trace) {
    std::shared_ptr<FrameTrace> previous;  // let go outside the lock: it may hold many frames
    std::lock_guard l(mutex_);
    const auto [it, added] = entries_.try_emplace(id, Entry{nullptr, departed_.end()});
    Entry& e = it->second;
    // A returning terminal must leave the queue, or its old place there could later evict the live
    // trace.
    if (e.departed != departed_.end()) departed_.erase(e.departed);
    e.departed = departed_.end();
    previous = std::exchange(e.trace, std::move(trace));
}

void FrameTraceBook::Detach(std::uint16_t id, const FrameTrace* trace) {
    std::shared_ptr<FrameTrace> evicted;  // let go outside the lock
    std::lock_guard l(mutex_);
    const auto it = entries_.find(id);
    // A newer connection may already have attached its own trace under this id, and the old one's
    // late Detach must not mark that as departed. A repeated Detach also stops here, so an id is
    // queued once at most.
    if (it == entries_.end() || it->second.trace.get() != trace ||
        it->second.departed != departed_.end())
        return;
    it->second.departed = departed_.insert(departed_.end(), id);
    if (departed_.size() <= kept_) return;
    const auto oldest = entries_.find(departed_.front());
    departed_.pop_front();
    evicted = std::move(oldest->second.trace);
    entries_.erase(oldest);
}

std::shared_ptr<const FrameTrace> FrameTraceBook::Find(std::uint16_t id) const {
    std::lock_guard l(mutex_);
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.trace;
}

std::size_t FrameTraceBook::Departed() const {
    std::lock_guard l(mutex_);
    return departed_.size();
}
