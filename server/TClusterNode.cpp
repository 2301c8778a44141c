#include "server/TClusterNode.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <system_error>

#include "common/Incarnation.h"
#include "database/TDbWaits.h"

namespace {

// This process as a holder of a node name: an id of its own (each node of a process has one,
// so that tests may run several in one), the host and the start.
Incarnation MakeIncarnation() {
    Incarnation self;
    self.id = RandomId128();
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    self.host = *host ? host : "?";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char started[32];
    std::strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%SZ", &utc);
    self.started = started;
    return self;
}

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
        case Lease::NameHeld:
            return "name held by another process: nothing relayed";
        case Lease::Starting:
            break;
    }
    return "not renewed yet";
}

TClusterNode::TClusterNode(TClusterSettings settings, const tFDbConnectionsParams& params,
                           const TDbShared& shared, LogSink log)
    : settings_(std::move(settings)),
      self_(MakeIncarnation()),
      log_(std::move(log)),
      waits_(shared.waits) {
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
    if (nameHeld_.load()) return Lease::NameHeld;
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

std::vector<long long> TClusterNode::PeerWaits() const {
    std::lock_guard l(peersMutex_);
    return peerWaits_;
}

double TClusterNode::SecondsSinceRenewal() const {
    const std::int64_t renewed = renewedAt_.load();
    return renewed == 0 ? -1.0 : double(Now() - renewed) / 1e9;
}

TClaimFence TClusterNode::Fence(std::int32_t device, std::int64_t epoch) const {
    return {device, settings_.node, self_.id, epoch, [this] { return LeaseEnd(); }};
}

void TClusterNode::Start(TClusterHooks hooks) {
    hooks_ = std::move(hooks);
    {
        std::lock_guard l(mutex_);
        stop_ = false;
    }
    executor_ = std::make_unique<TDbWorkers>(kProbeThreads, kProbeQueue);
    Log("lease " + std::to_string(settings_.leaseSeconds) + " s :: incarnation " + self_.id +
            " on " + self_.host + " :: starting",
        clr::Green);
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
    if (lease_->DropClaims(settings_.node, self_.id, error))
        Log("claims of this node deleted", clr::Green);
    else
        Log("claims of this node not deleted :: " + error, clr::Red);
    // A process that another took the name from has nothing to let go of.
    if (!nameHeld_.load() && !lease_->LetGoOfName(settings_.node, self_.id, error))
        Log("node name not let go :: " + error, clr::Red);
}

void TClusterNode::BeatLoop() {
    auto next = Clock::now();
    do {
        Beat();
        next += std::chrono::seconds(1);
        // A beat that took longer than its second is followed at once, not by a burst.
        if (Clock::now() > next) next = Clock::now();
    } while (!nameHeld_.load() && SleepUntil(next));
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
        SendAwayIfStranded();
        const auto now = Clock::now();
        // A process that does not hold the name answers nothing for it.
        const bool serving = startedClean_.load() && !nameHeld_.load();
        if (serving && now >= nextRequests) {
            nextRequests = now + kRequestsEvery;
            PostOnce(polling_, [this] { CheckRequests(); });
        }
        if (serving && now >= nextClean) {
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
        case Lease::NameHeld:  // said when it was found
        case Lease::Starting:
            break;
    }
    told_ = now;
}

bool TClusterNode::TakeName() {
    std::string error;
    const auto missing = lease_->MissingTables(error);
    const auto version = missing && missing->empty() ? lease_->TablesVersion(error)
                                                     : std::optional(ClusterTables::Current);
    if (!missing || !version) {
        if (!heartbeatFailing_.exchange(true)) Log("tables not checked :: " + error, clr::Red);
        ++stats_.heartbeatFailures;
        return false;
    }
    if (!missing->empty() || *version != ClusterTables::Current) {
        if (!heartbeatFailing_.exchange(true)) {
            if (!missing->empty())
                Log(std::string("tables missing in the database: ") + JoinIds(*missing) +
                        " :: run " + kClusterScript + " on it",
                    clr::Red);
            else if (*version == ClusterTables::WithoutEpoch)
                Log(std::string("the cluster's tables are of an earlier version (claims "
                                "without an epoch) :: run ") +
                        kClusterUpgradeScript + " on the database with every node stopped",
                    clr::Red);
            else
                Log(std::string("the cluster's tables are of an earlier version (heartbeats and "
                                "claims without an incarnation) :: run ") +
                        kClusterIncarnationScript + " on the database with every node stopped",
                    clr::Red);
        }
        return false;
    }
    tablesOk_ = true;
    const HeartbeatResult beat =
        lease_->Heartbeat(settings_.node, self_, settings_.leaseSeconds, true);
    if (beat.kind == HeartbeatResult::Kind::Held || beat.kind == HeartbeatResult::Kind::Lost) {
        YieldName(beat.holder, true);
        return false;
    }
    // The claims of an earlier process of this name go, once the name is this process's.
    if (beat.kind == HeartbeatResult::Kind::Failed ||
        !lease_->DropLeftBehind(settings_.node, self_.id, error)) {
        ++stats_.heartbeatFailures;
        const std::string why = beat.kind == HeartbeatResult::Kind::Failed ? beat.error : error;
        if (!heartbeatFailing_.exchange(true)) Log("heartbeat failed :: " + why, clr::Red);
        return false;
    }
    return true;
}

void TClusterNode::YieldName(const Incarnation& holder, bool atStart) {
    nameHeld_ = true;
    const std::string who = "another process holds the node name " + settings_.node + ": host " +
                            holder.host + ", started " + holder.started + " (incarnation " +
                            holder.id + ")";
    if (atStart) {
        const std::string text = who + " :: this process does not start as the node (it may " +
                                 "once that process's lease of " +
                                 std::to_string(settings_.leaseSeconds) + " s has run out)";
        Log(text, clr::Red);
        try {
            if (hooks_.startRefused)
                hooks_.startRefused("Cluster [" + settings_.node + "] :: " + text);
        } catch (...) {
        }
        return;
    }
    ++stats_.leaseLosses;
    Log(who + " :: this process lost the name and relays and registers nothing more", clr::Red);
}

void TClusterNode::SendAwayIfStranded() {
    // A node whose lease has run out serves nobody until it renews, possibly long after, while
    // another node may take each terminal over: its terminals go ("SD") and come back through
    // the balancer at a node that can serve them. Not while the database answers this node
    // and no other node lives either (every heartbeat is held up, say): there is nowhere
    // better to go, and the links wait for the renewal as a single server's do.
    if (!startedClean_.load() || !hooks_.sendAway) return;
    const std::int64_t lease = std::int64_t(settings_.leaseSeconds) * 1'000'000'000;
    const std::int64_t now = Now();
    const bool lost = nameHeld_.load();
    const bool ranOut = lost || now - renewedAt_.load() >= lease;
    const bool silent = now - answeredAt_.load() >= lease;
    // Only a reading taken after the run-out counts: by then the heartbeats of the nodes held
    // up together with this one are as old as its own.
    const bool peers = peersAlive_.load() && peersAt_.load() >= renewedAt_.load() + lease;
    if (!ranOut || !(lost || silent || peers)) {
        sendingAway_ = false;
        return;
    }
    const int ended = hooks_.sendAway();
    stats_.linksSentAway += std::uint64_t(ended);
    if (sendingAway_ && ended == 0) return;
    const std::string why = lost     ? "another process holds the node name"
                            : silent ? "the database has not answered for the lease"
                                     : "the lease ran out and another node lives";
    Log(why + " :: " + std::to_string(ended) + " link(s) sent away to be served by another node",
        clr::Red);
    sendingAway_ = true;
}

void TClusterNode::Beat() {
    if (nameHeld_.load()) return;
    if (!startedClean_.load()) {
        const std::int64_t sent = Now();
        if (!TakeName()) return;
        if (heartbeatFailing_.exchange(false)) Log("heartbeat renewed", clr::Green);
        renewedAt_ = sent;
        answeredAt_ = Now();
        startedClean_ = true;
        return;
    }
    std::string error;
    const std::int64_t sent = Now();
    const auto waited = waits_ ? waits_->P99().count() : 0;
    const HeartbeatResult beat = lease_->Heartbeat(
        settings_.node, self_, settings_.leaseSeconds, false,
        std::int32_t(std::min<long long>(waited, std::numeric_limits<std::int32_t>::max())));
    if (beat.answered) answeredAt_ = Now();
    if (beat.kind == HeartbeatResult::Kind::Failed && beat.answered) {
        // Is there another node for this node's terminals, should its lease run out?
        const std::int64_t asked = Now();
        if (const auto peers = lease_->LivePeers(settings_.node, error)) {
            peersAlive_ = *peers > 0;
            peersAt_ = asked;
        }
    }
    if (beat.kind == HeartbeatResult::Kind::Lost || beat.kind == HeartbeatResult::Kind::Held) {
        YieldName(beat.holder, false);
        return;
    }
    if (beat.kind == HeartbeatResult::Kind::Failed) {
        ++stats_.heartbeatFailures;
        if (!heartbeatFailing_.exchange(true)) Log("heartbeat failed :: " + beat.error, clr::Red);
        return;
    }
    if (heartbeatFailing_.exchange(false)) Log("heartbeat renewed", clr::Green);
    // The others' waits, for the health check: a slow database slows every node alike.
    std::vector<long long> peers;
    if (lease_->PeerWaits(settings_.node, peers, error)) {
        std::lock_guard l(peersMutex_);
        peerWaits_ = std::move(peers);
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
    if (!lease_->ClaimsOf(settings_.node, self_.id, held, error)) {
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
    if (!requests_->ClaimsOf(settings_.node, self_.id, held, error) || held.empty()) return;
    const std::vector<std::int32_t> local =
        hooks_.registeredIds ? hooks_.registeredIds() : std::vector<std::int32_t>{};
    for (const TClaim& c : held) {
        if (std::find(local.begin(), local.end(), c.device) != local.end()) continue;
        bool deleted = false;
        if (requests_->Release(c.device, settings_.node, self_.id, c.epoch, error, &deleted) &&
            deleted) {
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
    TClaimResult r = ClaimCore(device).Claim(device, settings_.node, self_.id);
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
    if (!ClaimCore(device).Release(device, settings_.node, self_.id, epoch, error))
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
