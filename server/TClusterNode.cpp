#include "server/TClusterNode.h"

#include <algorithm>

namespace {

std::string JoinIds(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// How often the watcher looks for requests, and for claims that no link stands behind.
constexpr std::chrono::seconds kRequestsEvery{1};
constexpr std::chrono::seconds kStaleClaimsEvery{5};

}  // namespace

const char* TClusterNode::LeaseName(Lease lease) {
    switch (lease) {
        case Lease::Valid:
            return "valid";
        case Lease::NoNewTerminals:
            return "not renewed: registrations stopped";
        case Lease::RanOut:
            return "ran out: nothing relayed";
        case Lease::Starting:
            break;
    }
    return "not renewed yet";
}

TClusterNode::TClusterNode(TClusterSettings settings, const tFDbConnectionsParams& params,
                           const TDbShared& shared, LogSink log)
    : settings_(std::move(settings)), log_(std::move(log)) {
    // Attachments of their own, outside the gate: the lease must not wait behind passages.
    const TDbShared own{nullptr, nullptr, shared.watchdog, shared.outage, shared.waits};
    const auto make = [&] {
        auto core = std::make_unique<TClusterCore>(params, 0);
        core->SetShared(own);
        core->ActivateLater();  // attached at its first use, on whichever thread that is
        return core;
    };
    for (std::size_t i = 0; i < kClaimCores; ++i) claims_.push_back(make());
    lease_ = make();
    requests_ = make();
}

TClusterNode::~TClusterNode() {
    Stop();
}

std::int64_t TClusterNode::Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void TClusterNode::Log(const std::string& text, TColor color) const {
    try {
        if (log_) log_("Cluster [" + settings_.node + "] :: " + text, color);
    } catch (...) {
    }
}

TClusterNode::Lease TClusterNode::State() const {
    const std::int64_t renewed = renewedAt_.load();
    if (renewed == 0 || !startedClean_.load()) return Lease::Starting;
    const std::int64_t age = Now() - renewed;
    const std::int64_t lease = std::int64_t(settings_.leaseSeconds) * 1'000'000'000;
    if (recovering_.load() || age >= lease) return Lease::RanOut;
    if (age * 3 >= lease * 2) return Lease::NoNewTerminals;
    return Lease::Valid;
}

TClusterNode::Clock::time_point TClusterNode::LeaseEnd() const {
    if (!MayRelay()) return Clock::time_point{};
    return Clock::time_point(std::chrono::nanoseconds(renewedAt_.load())) +
           std::chrono::seconds(settings_.leaseSeconds);
}

double TClusterNode::SecondsSinceRenewal() const {
    const std::int64_t renewed = renewedAt_.load();
    return renewed == 0 ? -1.0 : double(Now() - renewed) / 1e9;
}

TClaimFence TClusterNode::Fence(std::int32_t device, std::int64_t epoch) const {
    return {device, settings_.node, epoch, [this] { return LeaseEnd(); }};
}

void TClusterNode::Start(TClusterHooks hooks) {
    hooks_ = std::move(hooks);
    {
        std::lock_guard l(mutex_);
        stop_ = false;
    }
    executor_ = std::make_unique<TDbWorkers>(kProbeThreads, kProbeQueue);
    Log("lease " + std::to_string(settings_.leaseSeconds) + " s :: starting", clr::Green);
    heart_ = std::thread([this] { BeatLoop(); });
    watcher_ = std::thread([this] { Watch(); });
}

void TClusterNode::Stop() {
    {
        std::lock_guard l(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (heart_.joinable()) heart_.join();
    if (watcher_.joinable()) watcher_.join();
    if (executor_) executor_->Close();
}

bool TClusterNode::SleepUntil(Clock::time_point when) {
    std::unique_lock l(mutex_);
    wake_.wait_until(l, when, [this] { return stop_; });
    return !stop_;
}

void TClusterNode::DropOwnClaims() {
    std::string error;
    if (lease_->DropClaims(settings_.node, error))
        Log("claims of this node deleted", clr::Green);
    else
        Log("claims of this node not deleted :: " + error, clr::Red);
}

void TClusterNode::BeatLoop() {
    auto next = Clock::now();
    do {
        Beat();
        next += std::chrono::seconds(1);
        // A beat that took longer than its second is followed at once, not by a burst.
        if (Clock::now() > next) next = Clock::now();
    } while (SleepUntil(next));
}

void TClusterNode::PostOnce(std::atomic<bool>& busy, std::function<void()> job) {
    if (busy.exchange(true)) return;
    const bool posted = executor_->Post([&busy, job = std::move(job)] {
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = false; }
        } done{busy};
        job();
    });
    if (!posted) busy = false;
}

void TClusterNode::Watch() {
    auto nextRequests = Clock::now();
    auto nextClean = Clock::now() + kStaleClaimsEvery;
    do {
        NoteState();
        const auto now = Clock::now();
        if (startedClean_.load() && now >= nextRequests) {
            nextRequests = now + kRequestsEvery;
            PostOnce(polling_, [this] { CheckRequests(); });
        }
        if (startedClean_.load() && now >= nextClean) {
            nextClean = now + kStaleClaimsEvery;
            PostOnce(cleaning_, [this] { DeleteStaleClaims(); });
        }
        // The state is looked at four times a second, so that its log lines come in time.
    } while (SleepUntil(Clock::now() + std::chrono::milliseconds(250)));
}

void TClusterNode::NoteState() {
    const Lease now = State();
    if (now == told_) return;
    const double age = SecondsSinceRenewal();
    const std::string since = age < 0 ? "" : " (" + std::to_string(int(age)) + " s)";
    switch (now) {
        case Lease::Valid:
            Log("lease valid :: registrations and passages accepted", clr::Green);
            break;
        case Lease::NoNewTerminals:
            Log("lease not renewed for 2/3 of " + std::to_string(settings_.leaseSeconds) + " s" +
                    since + " :: new registrations refused",
                clr::Red);
            break;
        case Lease::RanOut:
            if (told_ != Lease::Starting) ++stats_.leaseLosses;
            Log("lease ran out" + since + " :: no passage relayed until it is renewed", clr::Red);
            break;
        case Lease::Starting:
            break;
    }
    told_ = now;
}

void TClusterNode::Beat() {
    std::string error;
    if (!startedClean_.load()) {
        // The first contact: the tables must be there and current, and the claims of an
        // earlier run of this node (which holds no link yet) go.
        const auto missing = lease_->MissingTables(error);
        const auto outdated = missing && missing->empty() ? lease_->TablesOutdated(error)
                                                          : std::optional<bool>(false);
        if (!missing || !outdated) {
            if (!heartbeatFailing_.exchange(true)) Log("tables not checked :: " + error, clr::Red);
            ++stats_.heartbeatFailures;
            return;
        }
        if (!missing->empty() || *outdated) {
            if (!heartbeatFailing_.exchange(true)) {
                if (!missing->empty())
                    Log(std::string("tables missing in the database: ") + JoinIds(*missing) +
                            " :: run " + kClusterScript + " on it",
                        clr::Red);
                else
                    Log(std::string("the cluster's tables are of an earlier version (claims "
                                    "without an epoch) :: run ") +
                            kClusterUpgradeScript + " on the database with every node stopped",
                        clr::Red);
            }
            return;
        }
        tablesOk_ = true;
        if (!lease_->DropClaims(settings_.node, error)) {
            ++stats_.heartbeatFailures;
            return;
        }
    }
    const std::int64_t sent = Now();
    if (!lease_->Heartbeat(settings_.node, settings_.leaseSeconds, error)) {
        ++stats_.heartbeatFailures;
        if (!heartbeatFailing_.exchange(true)) Log("heartbeat failed :: " + error, clr::Red);
        return;
    }
    if (heartbeatFailing_.exchange(false)) Log("heartbeat renewed", clr::Green);
    if (!startedClean_.load()) {
        renewedAt_ = sent;
        startedClean_ = true;
        return;
    }
    const std::int64_t lease = std::int64_t(settings_.leaseSeconds) * 1'000'000'000;
    // A renewal that took longer than the lease (its path froze, say) says nothing about
    // now: the node goes on as it was until one comes back in time.
    if (Now() - sent >= lease) return;
    if (!recovering_.load() && Now() - renewedAt_.load() < lease) {
        renewedAt_ = sent;
        return;
    }
    // The lease ran out meanwhile: another node may have taken over some terminals. Their
    // links end here before anything is relayed again. (The claim's check in each
    // transaction keeps them from journaling anyway; this ends them instead of refusing
    // each passage.)
    recovering_ = true;
    renewedAt_ = sent;
    Log("lease renewed after it ran out :: checking the claims", clr::Orange);
    std::vector<TClaim> held;
    if (!lease_->ClaimsOf(settings_.node, held, error)) {
        Log("claims not checked :: " + error, clr::Red);
        return;  // still recovering: the next heartbeat tries again
    }
    std::set<std::int32_t> kept;
    for (const TClaim& c : held) kept.insert(c.device);
    const int closed = hooks_.closeLinksNotIn ? hooks_.closeLinksNotIn(kept) : 0;
    stats_.linksClosed += std::uint64_t(closed);
    Log("claims checked :: " + std::to_string(closed) +
            " link(s) taken over by another node closed :: relaying again",
        clr::Green);
    recovering_ = false;
}

void TClusterNode::DeleteStaleClaims() {
    // Claims that no link of this node stands behind (a release that failed, say) would keep
    // the identifier from the other nodes for as long as this node lives. A registration
    // enters the registry before it claims, and a link leaves it only after its release, so
    // a claim read first whose identifier is not registered after is stale; it is deleted
    // only with the epoch read, so a claim made meanwhile stays.
    std::string error;
    std::vector<TClaim> held;
    if (!requests_->ClaimsOf(settings_.node, held, error) || held.empty()) return;
    const std::vector<std::int32_t> local =
        hooks_.registeredIds ? hooks_.registeredIds() : std::vector<std::int32_t>{};
    for (const TClaim& c : held) {
        if (std::find(local.begin(), local.end(), c.device) != local.end()) continue;
        bool deleted = false;
        if (requests_->Release(c.device, settings_.node, c.epoch, error, &deleted) && deleted) {
            ++stats_.staleClaimsDeleted;
            Log("claim of " + std::to_string(c.device) + " that no link stands behind deleted",
                clr::Orange);
        }
    }
}

void TClusterNode::CheckRequests() {
    std::string error;
    std::vector<TTakeOverRequest> open;
    if (!requests_->OpenRequests(settings_.node, open, error)) return;
    for (const TTakeOverRequest& r : open) {
        {
            std::lock_guard l(mutex_);
            if (!handling_.insert({r.device, r.requester}).second) continue;
        }
        // Each probe waits up to its echo time: a job of its own, beside the others.
        const bool posted = executor_->Post([this, r] {
            bool dropped = true;
            try {
                Log("node " + r.requester + " asks to probe the link of " +
                        std::to_string(r.device),
                    clr::Blue);
                dropped = hooks_.probeForPeer ? hooks_.probeForPeer(r.device) : true;
            } catch (const std::exception& e) {
                Log("probe for node " + r.requester + " failed :: " + e.what(), clr::Red);
                dropped = false;
            }
            std::string why;
            if (!requests_->AnswerTakeOver(r.device, r.requester, dropped, why))
                Log("answer to node " + r.requester + " not written :: " + why, clr::Red);
            std::lock_guard l(mutex_);
            handling_.erase({r.device, r.requester});
        });
        if (!posted) {
            ++stats_.probesRefused;
            std::lock_guard l(mutex_);
            handling_.erase({r.device, r.requester});
        }
    }
}

TClaimResult TClusterNode::Claim(std::int32_t device) {
    TClaimResult r = ClaimCore(device).Claim(device, settings_.node);
    switch (r.kind) {
        case TClaimResult::Kind::Claimed:
            ++stats_.claims;
            if (!r.takenFrom.empty()) {
                ++stats_.takenOver;
                Log("claim of " + std::to_string(device) + " taken over from node " + r.takenFrom +
                        ", whose lease ran out",
                    clr::Orange);
            }
            break;
        case TClaimResult::Kind::Held:
            ++stats_.refused;
            break;
        case TClaimResult::Kind::Failed:
            ++stats_.claimFailures;
            Log("claim of " + std::to_string(device) + " failed :: " + r.error, clr::Red);
            break;
    }
    return r;
}

void TClusterNode::Release(std::int32_t device, std::int64_t epoch) {
    std::string error;
    if (!ClaimCore(device).Release(device, settings_.node, epoch, error))
        Log("claim of " + std::to_string(device) + " not deleted :: " + error, clr::Red);
}

bool TClusterNode::AskHolderToProbe(std::int32_t device, const std::string& holder,
                                    std::chrono::milliseconds wait) {
    std::string error;
    TClusterCore& core = ClaimCore(device);
    if (!core.AskTakeOver(device, settings_.node, holder, error)) {
        Log("request to node " + holder + " not written :: " + error, clr::Red);
        return false;
    }
    const auto end = Clock::now() + wait;
    std::optional<bool> answer;
    while (!answer && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer = core.TakeOverAnswer(device, settings_.node, error);
    }
    core.ForgetTakeOver(device, settings_.node, error);
    if (!answer) {
        Log("node " + holder + " did not answer for " + std::to_string(device) + " within " +
                std::to_string(wait.count()) + " ms",
            clr::Orange);
        return false;
    }
    return *answer;
}
