// Hands a piece of work from an HTTP thread to the main thread and waits for its result,
// never longer than a bound: the models belong to the main thread, and a main thread that
// is busy or hung must not hold HTTP threads (or the shutdown that joins them) for ever.
#pragma once

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class MainThreadCaller {
public:
    // Construct on the main thread: work is queued to an object that lives there.
    MainThreadCaller() = default;
    // Wakes every waiting caller and refuses new calls; work already queued is skipped.
    void Close();

    enum class Result { Done, NotStarted, Closed };

    // Runs work on the main thread. Done: it ran. NotStarted: the main thread did not take it
    // up within the bound, and it never will. Closed: the caller was closed before it ran.
    // Work that has started is waited for to its end, so it may use the caller's locals.
    Result Call(const std::function<void()>& work, std::chrono::milliseconds bound);

private:
    struct Pending;
    QObject target_;
    // Guards closed_ and the state of every pending call; the condition wakes their waiters.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
};
