#include "admin/EventStream.h"

bool EventStream::Push(std::string_view event, std::string_view data) {
    return PushFormatted(Format(event, data));
}

std::string EventStream::Format(std::string_view event, std::string_view data) {
    std::string text = "event: ";
    text.append(event);
    text += '\n';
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
    if (queued_.size() + text.size() > max_) {
        // Too far behind: what it has not read goes, and so does the stream.
        ended_ = true;
        queued_.clear();
        queued_.shrink_to_fit();
        if (wake_) wake_();
        return false;
    }
    queued_ += text;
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
    queued_.clear();
    if (wake_) wake_();
}

void EventStream::SetWake(std::function<void()> wake) {
    std::lock_guard l(mutex_);
    wake_ = std::move(wake);
}

std::string EventStream::Take(bool& ended) {
    std::lock_guard l(mutex_);
    ended = ended_;
    std::string out;
    out.swap(queued_);
    return out;
}
