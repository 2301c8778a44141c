#include "admin/DatabaseProbe.h"

namespace {
// How long a request waits for the probe it started: a database that answers at all does
// so well within it. The very first answer, which includes attaching, may take longer.
constexpr std::chrono::milliseconds kRequestWait{500};
constexpr std::chrono::milliseconds kFirstWait{5000};
}  // namespace

DatabaseProbe::DatabaseProbe(const tFDbConnectionsParams& params,
                             std::chrono::milliseconds interval)
    : params_(params), interval_(interval) {
    // The first answer is on its way before the first request asks.
    std::lock_guard l(mutex_);
    running_ = true;
    startedAt_ = std::chrono::steady_clock::now();
    if (!thread_.Post([this] { Probe(); })) running_ = false;
}

DatabaseProbe::~DatabaseProbe() {
    // A probe still waiting on a database that does not answer must not hold up the end of
    // the program for its whole operation timeout: it is cut off first.
    watchdog_.AbortAll();
    thread_.Close();
}

bool DatabaseProbe::Reachable() {
    std::unique_lock l(mutex_);
    if (!answered_) {
        changed_.wait_for(l, kFirstWait, [this] { return answered_; });
        if (!answered_) return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (running_) {
        // Out for longer than a whole interval: the database is not answering.
        return now - startedAt_ < interval_ && last_;
    }
    if (answered_ && now - lastAt_ < interval_) return last_;
    running_ = true;
    startedAt_ = now;
    if (!thread_.Post([this] { Probe(); })) {
        running_ = false;
        return false;
    }
    changed_.wait_for(l, kRequestWait, [this] { return !running_; });
    return !running_ && last_;
}

void DatabaseProbe::Probe() {
    bool ok = false;
    try {
        if (!core_) {
            core_ = std::make_unique<TDBcore>(params_, 1);
            TDbShared shared;
            shared.watchdog = &watchdog_;
            core_->SetShared(shared);
        }
        // A core whose first connect failed stays disconnected: connect it again.
        if (!core_->DBactive()) core_->SetDBactive(true);
        ok = core_->DBactive() && core_->Ping();
    } catch (const std::exception&) {
        ok = false;
    }
    {
        std::lock_guard l(mutex_);
        last_ = ok;
        answered_ = true;
        running_ = false;
        lastAt_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}
