#include "admin/MainThreadCall.h"

struct MainThreadCaller::Pending {
    enum class State { Queued, Running, Done, Abandoned } state = State::Queued;
};

void MainThreadCaller::Close() {
    {
        std::lock_guard l(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

MainThreadCaller::Result MainThreadCaller::Call(const std::function<void()>& work,
                                                std::chrono::milliseconds bound) {
    using State = Pending::State;
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard l(mutex_);
        if (closed_) return Result::Closed;
    }
    // The queued lambda holds what it needs by value: it may run after this call returned.
    QMetaObject::invokeMethod(
        &target_,
        [this, pending, work] {
            {
                std::lock_guard l(mutex_);
                if (closed_ || pending->state != State::Queued) return;
                pending->state = State::Running;
            }
            try {
                work();
            } catch (...) {
                // The work reports its own failures; nothing may escape into the event loop.
            }
            {
                std::lock_guard l(mutex_);
                pending->state = State::Done;
            }
            changed_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock l(mutex_);
    changed_.wait_for(l, bound, [&] { return closed_ || pending->state != State::Queued; });
    if (pending->state == State::Queued) {
        pending->state = State::Abandoned;
        return closed_ ? Result::Closed : Result::NotStarted;
    }
    // Started: the main thread is inside the work, so Close cannot run meanwhile.
    changed_.wait(l, [&] { return pending->state == State::Done; });
    return Result::Done;
}
