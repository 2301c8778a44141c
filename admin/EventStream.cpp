/*
 * Queues formatted events as one string that a single Take hands to the writer. Push and Ping both
 * go through PushFormatted, which appends within the limit or ends the stream for good. Each
 * change to the queue also adjusts the process-wide byte count, so the destructor can give back
 * exactly what is left.
 */
#include "admin/EventStream.h"

namespace {
std::atomic<std::size_t> alive{0};
std::atomic<std::size_t> queuedBytes{0};
}  // namespace

EventStream::EventStream(std::size_t maxQueuedBytes) : max_(maxQueuedBytes) {
    ++alive;
}

EventStream::~EventStream() {
    queuedBytes -= queued_.size();
    --alive;
}

std::size_t EventStream::Alive() {
    return alive.load();
}

std::size_t EventStream::QueuedBytes() {
    return queuedBytes.load();
}

void EventStream::SetQueued(std::string text) {
    queuedBytes -= queued_.size();
    queued_ = std::move(text);
    queuedBytes += queued_.size();
}

bool EventStream::Push(std::string_view event, std::string_view data) {
    return PushFormatted(Format(event, data));
}

std::string EventStream::Format(std::string_view event, std::string_view data) {
    std::string text = "event: ";
    text.append(event);
    text += '\n';
    // Each line of data needs its own "data: " prefix; empty data still yields one such line.
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = data.find('\n', start);
        text += "data: ";
        text.append(data.substr(start, end == std::string_view::npos ? end : end - start));
        text += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    text += '\n';
    return text;
}

bool EventStream::Ping() {
    return PushFormatted(": ping\n\n");
}

bool EventStream::PushFormatted(std::string text) {
    std::lock_guard l(mutex_);
    if (ended_) return false;
    const bool wasEmpty = queued_.empty();
    // Filling the queue to exactly max_ is still allowed.
    if (queued_.size() + text.size() > max_) {
        // Too far behind: what it has not read goes, and so does the stream.
        ended_ = true;
        SetQueued({});
        queued_.shrink_to_fit();
        if (wake_) wake_();
        return false;
    }
    queuedBytes += text.size();
    queued_ += text;
    // One wake-up is enough until the next Take, which empties the whole queue.
    if (wasEmpty && wake_) wake_();
    return true;
}

bool EventStream::Open() const {
    std::lock_guard l(mutex_);
    return !ended_;
}

void EventStream::Close() {
    std::lock_guard l(mutex_);
    if (ended_) return;
    ended_ = true;
    SetQueued({});
    if (wake_) wake_();
}

// Does not call wake for text already queued, so the caller must Take once itself.
void EventStream::SetWake(std::function<void()> wake) {
    std::lock_guard l(mutex_);
    wake_ = std::move(wake);
}

std::string EventStream::Take(bool& ended) {
    std::lock_guard l(mutex_);
    // Once ended the queue stays empty, so ended comes with no text.
    ended = ended_;
    std::string out;
    out.swap(queued_);
    queuedBytes -= out.size();
    return out;
}
