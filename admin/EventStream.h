// One Server-Sent-Event stream to one open console page. Any thread pushes events; the HTTP
// layer's I/O thread writes them out. The queue is bounded: a viewer that does not read
// fast enough is cut off when it overflows, so it never holds the server or its memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

class EventStream {
public:
    explicit EventStream(std::size_t maxQueuedBytes = 512 * 1024);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Across every stream of the process: how many exist, and the bytes they hold queued.
    // A stream that is dropped gives both back; the metrics show them.
    static std::size_t Alive();
    static std::size_t QueuedBytes();

    // One event (a named event with its data, which may hold line breaks). False when the
    // stream is closed or has just overflowed.
    bool Push(std::string_view event, std::string_view data);
    // The event as it goes on the wire: pages that get the same events share one text.
    static std::string Format(std::string_view event, std::string_view data);
    // Events already formatted, one or more; as Push.
    bool PushFormatted(std::string text);
    // A comment line that keeps the connection in use, so that a viewer that went away is
    // noticed by the failed write.
    bool Ping();
    bool Open() const;
    // Either side ends the stream.
    void Close();

    // The HTTP layer's side. wake is called (under the stream's lock: it must only post
    // work) when the queue turns non-empty or the stream ends; an empty function detaches.
    void SetWake(std::function<void()> wake);
    // Takes everything queued. ended is true once the stream is closed or overflowed.
    std::string Take(bool& ended);

private:
    const std::size_t max_;
    // Guards the queue, the state and the wake function.
    // Sets the queue's text and keeps the process's count of queued bytes; mutex_ held.
    void SetQueued(std::string text);

    mutable std::mutex mutex_;
    std::string queued_;
    bool ended_ = false;
    std::function<void()> wake_;
};
