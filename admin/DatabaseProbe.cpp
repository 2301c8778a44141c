#include "admin/DatabaseProbe.h"

DatabaseProbe::DatabaseProbe(const tFDbConnectionsParams& params,
                             std::chrono::milliseconds interval)
    : params_(params), interval_(interval) {}

DatabaseProbe::~DatabaseProbe() = default;

bool DatabaseProbe::Reachable() {
    std::lock_guard l(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (core_ && now - lastAt_ < interval_) return last_;
    try {
        if (!core_) core_ = std::make_unique<TDBcore>(params_, 1);
        // A core whose first connect failed stays disconnected: connect it again.
        if (!core_->DBactive()) core_->SetDBactive(true);
        last_ = core_->DBactive() && core_->Ping();
    } catch (const std::exception&) {
        last_ = false;
    }
    lastAt_ = std::chrono::steady_clock::now();
    return last_;
}
