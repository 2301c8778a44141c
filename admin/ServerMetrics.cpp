/*
 * Gathers the current numbers of the server, its database gate, the web console, the admin access
 * and the cluster node into Prometheus metric families, and writes them as text. Text calls
 * Collect, which builds the whole list anew each time from counters that other objects keep; the
 * small helpers above it shape one family or one sample. Parts that may be absent are tested first
 * and leave their families out when they are. The sources are read one after another, not under a
 * common lock, so two families may be a moment apart. The cluster part must come last, because it
 * also labels what was gathered before it.
 */
#include "admin/ServerMetrics.h"

#include <prometheus/text_serializer.h>

#include <limits>

#include "admin/AdminAccess.h"
#include "admin/EventStream.h"
#include "app/ErrorLog.h"
#include "database/FbAccess.h"
#include "database/TDbPool.h"
#include "server/zrTCPServer.h"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Gives a family without samples; the caller adds them. The samples must be filled for the same
// type, since the serializer picks the field to print by the family's type and would print a
// default zero for a mismatch.
MetricFamily Family(std::string name, std::string help, MetricType type) {
    MetricFamily f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.type = type;
    return f;
}

// Makes one sample, to be added to a family of the same type. Counts arrive as double, which is
// exact for whole numbers up to 2^53; above that, single steps are lost.
ClientMetric Value(MetricType type, double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    // Everything that is not a counter is stored as a gauge, so a histogram must not come through
    // here; Histogram fills its own sample.
    if (type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    return m;
}

MetricFamily Single(std::string name, std::string help, MetricType type, double value) {
    MetricFamily f = Family(std::move(name), std::move(help), type);
    f.metric.push_back(Value(type, value));
    return f;
}

// Converts the snapshot's separate bucket counts into the running totals that Prometheus expects,
// where each bucket also contains all smaller ones. With bounds 0.1 and 0.5 and counts 3, 2 and 1,
// the buckets become 3 up to 0.1, 5 up to 0.5 and 6 up to infinity.
MetricFamily Histogram(std::string name, std::string help, const AtomicHistogram& h) {
    // Taken once, so that the count, the sum and the buckets all come from the same snapshot; a
    // second Take could include later observations.
    const AtomicHistogram::Snapshot s = h.Take();
    MetricFamily f = Family(std::move(name), std::move(help), MetricType::Histogram);
    ClientMetric m;
    m.histogram.sample_count = s.count;
    m.histogram.sample_sum = s.sumSeconds;
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < s.counts.size(); ++i) {
        cumulative += s.counts[i];
        ClientMetric::Bucket b;
        b.cumulative_count = cumulative;
        // A count that lies past the last bound belongs to the open-ended bucket. The test also
        // keeps the index inside upperBounds, which may be shorter than counts.
        b.upper_bound =
            i < s.upperBounds.size() ? s.upperBounds[i] : std::numeric_limits<double>::infinity();
        m.histogram.bucket.push_back(b);
    }
    f.metric.push_back(std::move(m));
    return f;
}

}  // namespace

ServerMetrics::ServerMetrics(TzrTCPServer& server, const ErrorLog& errors)
    : server_(server), errors_(errors) {}

// Builds the list from nothing on each call and keeps none of it. Families are appended in a fixed
// order, and the optional ones are missing, not zero, when their source is not set, so a query can
// tell "not in use" from "nothing happened". Apart from the cluster step at the end, the blocks do
// not depend on each other's order, except that the pool and gate families share one copy of the
// gate's numbers.
std::vector<MetricFamily> ServerMetrics::Collect() const {
    // A reference to the live statistics, not a copy: each counter below is read at the moment its
    // family is built.
    TServerStats& stats = server_.Stats();
    std::vector<MetricFamily> out;
    out.push_back(Single("kvt_listening", "1 while the server listens for terminals",
                         MetricType::Gauge, server_.ServerOnline() ? 1 : 0));
    out.push_back(Single("kvt_terminals_connected", "Open terminal connections", MetricType::Gauge,
                         server_.CountConnection()));
    out.push_back(Single("kvt_terminals_registered", "Terminals registered under their identifier",
                         MetricType::Gauge, double(server_.zrDeviceBox().RegisteredIds().size())));
    MetricFamily passages =
        Family("kvt_passages_total", "Passages relayed to the database, by how they ended",
               MetricType::Counter);
    // Walks the outcomes by number, so their values must run from 0 to kPassageOutcomes - 1
    // without gaps. Each outcome gets its series even at zero, so a rate has a starting point
    // before the first such passage.
    for (int i = 0; i < kPassageOutcomes; ++i) {
        const auto outcome = PassageOutcome(i);
        passages.metric.push_back(Value(MetricType::Counter, double(stats.Passages(outcome)),
                                        {{"outcome", PassageOutcomeName(outcome)}}));
    }
    out.push_back(std::move(passages));
    out.push_back(Histogram("kvt_passage_duration_seconds",
                            "From a terminal's message to the end of its passage",
                            stats.passageLatency));
    out.push_back(Single("kvt_planned_events_delivered_total",
                         "Planned events sent to their terminals", MetricType::Counter,
                         double(stats.plannedEventsDelivered.load())));
    out.push_back(Histogram("kvt_tick_duration_seconds", "Duration of the server's one-second tick",
                            stats.tickDuration));
    // The probe is called as part of the collection, so a scrape takes at least as long as it
    // does. Without a probe the family is left out, because a 0 would read as an unreachable
    // database.
    if (DatabaseReachable)
        out.push_back(Single("kvt_database_reachable",
                             "1 while a read of the database succeeds (the health check's probe)",
                             MetricType::Gauge, DatabaseReachable() ? 1 : 0));
    out.push_back(Single("kvt_database_reconnects_total",
                         "Database attachments opened anew after a lost one", MetricType::Counter,
                         double(FbConnection::Reattachments())));
    if (const PassageBatches* batches = server_.Batches()) {
        // One copy serves all three families, so they are taken from a single GetStats call.
        // Passages divided by batches gives the mean size: 120 passages in 40 batches is 3 per
        // transaction.
        const PassageBatches::Stats b = batches->GetStats();
        out.push_back(Single("kvt_group_commit_batches_total",
                             "Transactions that passages shared (group commit)",
                             MetricType::Counter, double(b.batches)));
        out.push_back(Single("kvt_group_commit_passages_total",
                             "Passages that ran in those shared transactions", MetricType::Counter,
                             double(b.passages)));
        // A gauge although it is a record high: it is a maximum, not a running total, so a rate
        // over it would mean nothing.
        out.push_back(Single("kvt_group_commit_largest_batch",
                             "The most passages that one shared transaction has held",
                             MetricType::Gauge, double(b.largest)));
    }
    // With a pool, the pool is the gate: its attachments are the slots.
    const TDbPool* pool = server_.DbPool();
    // Picks the one gate whose numbers all the kvt_db_gate families below report: the pool's when
    // there is a pool, otherwise the server's own. The copy is used to the end, so related values
    // such as running and waiting come from the same call.
    const TDbGate::Stats gate = pool ? pool->GetGateStats() : server_.DbGate().GetStats();
    if (pool) {
        out.push_back(Single("kvt_db_pool_size", "Attachments the pool may open", MetricType::Gauge,
                             pool->Size()));
        out.push_back(Single("kvt_db_pool_open", "Attachments of the pool open now",
                             MetricType::Gauge, pool->Open()));
        // With a pool, this and kvt_db_gate_running publish the same number from the same copy, as
        // do the two waits counters. Adding them together would count each operation twice.
        out.push_back(Single("kvt_db_pool_busy", "Attachments of the pool lent to an operation now",
                             MetricType::Gauge, gate.running));
        out.push_back(Single("kvt_db_pool_waits_total",
                             "Operations that had to wait for an attachment of the pool",
                             MetricType::Counter, double(gate.waited)));
    }
    // The count is divided by 1000 to give seconds, after the conversion to double so that the
    // fraction survives: 250 becomes 0.25, where whole-number division would give 0.
    out.push_back(Single("kvt_db_wait_p99_seconds",
                         "99th percentile of the database operations of the last 10 s, each "
                         "from asking for its turn to its end",
                         MetricType::Gauge, double(server_.DbWaits().P99().count()) / 1000.0));
    out.push_back(Single("kvt_db_gate_limit", "Database operations the gate lets run at once",
                         MetricType::Gauge, gate.limit));
    out.push_back(Single("kvt_db_gate_running", "Database operations inside the gate now",
                         MetricType::Gauge, gate.running));
    out.push_back(Single("kvt_db_gate_waiting", "Database operations queued at the gate now",
                         MetricType::Gauge, gate.waiting));
    out.push_back(Single("kvt_db_gate_admitted_total",
                         "Database operations let in by the gate, at once or after a wait",
                         MetricType::Counter, double(gate.admitted)));
    out.push_back(Single("kvt_db_gate_waits_total",
                         "Database operations that had to queue at the gate", MetricType::Counter,
                         double(gate.waited)));
    // The gate's wait times are divided by a million, not by a thousand as the percentile above:
    // 1500000 becomes 1.5 seconds. Changing the duration type in the gate's statistics needs a
    // matching change here and in the maximum below.
    out.push_back(Single("kvt_db_gate_wait_seconds_total", "Time spent queued at the gate",
                         MetricType::Counter, double(gate.waitSum.count()) / 1e6));
    out.push_back(Single("kvt_db_gate_wait_max_seconds", "Longest wait at the gate so far",
                         MetricType::Gauge, double(gate.waitMax.count()) / 1e6));
    out.push_back(Single("kvt_db_gate_stall_reliefs_total",
                         "Times no database operation finished for a while and the gate let "
                         "waiters in beyond the limit (the limit's number, doubled at each "
                         "further relief while nothing finishes)",
                         MetricType::Counter, double(gate.stallReliefs)));
    // Counts operations, while the family before it counts reliefs; one relief can let in several,
    // so the two are not expected to agree.
    out.push_back(Single("kvt_db_gate_over_limit_total",
                         "Database operations let in beyond the limit by those reliefs",
                         MetricType::Counter, double(gate.overLimit)));
    MetricFamily refused =
        Family("kvt_db_gate_refused_total",
               "Database operations refused by the closed gate at shutdown", MetricType::Counter);
    // The position of a name is the index into gate.refused, so the order must follow the gate's
    // numbering of its work kinds. When a kind is added there, its name must be added here too: a
    // shorter list still compiles, but leaves a null pointer that would then be turned into a
    // label.
    const char* const kinds[TDbGate::kWorkKinds] = {"attach", "detach", "passage", "fetch"};
    for (int i = 0; i < TDbGate::kWorkKinds; ++i)
        refused.metric.push_back(
            Value(MetricType::Counter, double(gate.refused[i]), {{"work", kinds[i]}}));
    out.push_back(std::move(refused));
    MetricFamily failures =
        Family("kvt_log_write_failures_total", "Log lines that could not be written, by file",
               MetricType::Counter);
    // The three sources share one family and differ by the file label, so a sum over it gives all
    // the lost lines, and an alert can still name the file. Each source keeps its own count, read
    // here separately.
    failures.metric.push_back(Value(MetricType::Counter,
                                    double(stats.serverLogWriteFailures.load()),
                                    {{"file", "server_log.txt"}}));
    failures.metric.push_back(Value(MetricType::Counter,
                                    double(server_.zrDeviceBox().WriteFailures()),
                                    {{"file", "device_log.txt"}}));
    failures.metric.push_back(
        Value(MetricType::Counter, double(errors_.WriteFailures()), {{"file", "errorlog.txt"}}));
    out.push_back(std::move(failures));
    // The next two families come from static counters of EventStream and would be readable without
    // the console; they are tied to this test so that the three appear or vanish together.
    if (ConsoleStreams) {
        out.push_back(Single("kvt_console_streams",
                             "Web console pages with their event stream open", MetricType::Gauge,
                             double(ConsoleStreams())));
        // May be higher than the number of open streams, since a stream that is ending still
        // counts while it is held. A value that stays well above it points to streams that are not
        // being released.
        out.push_back(Single("kvt_console_stream_buffers",
                             "Event streams still held in memory, open or on their way out",
                             MetricType::Gauge, double(EventStream::Alive())));
        out.push_back(Single("kvt_console_queued_bytes",
                             "Bytes queued for the web console's pages, not yet written",
                             MetricType::Gauge, double(EventStream::QueuedBytes())));
    }
    if (Access) {
        MetricFamily logins = Family(
            "kvt_admin_logins_total",
            "Tokens presented to the admin interface, by channel (console login or bearer) and "
            "result (ok, refused, limited: refused at once while a failure was held back)",
            MetricType::Counter);
        // Series exist only for the channel and result pairs in the returned map. A pair that is
        // not in it has no series at all, unlike the refusals below, so a query must allow for a
        // missing one.
        for (const auto& [key, count] : Access->Logins())
            logins.metric.push_back(
                Value(MetricType::Counter, double(count),
                      {{"channel", std::get<0>(key)}, {"result", std::get<1>(key)}}));
        out.push_back(std::move(logins));
        MetricFamily commands =
            Family("kvt_admin_commands_total",
                   "Device commands through the admin interface, by user, command and the "
                   "answer's HTTP status",
                   MetricType::Counter);
        // Each distinct user, command and status makes a series of its own: 2 users, 3 commands
        // and 2 statuses can make up to 12. A key part with unbounded values would make the output
        // grow without limit.
        for (const auto& [key, count] : Access->Commands())
            commands.metric.push_back(Value(MetricType::Counter, double(count),
                                            {{"user", std::get<0>(key)},
                                             {"command", std::get<1>(key)},
                                             {"status", std::get<2>(key)}}));
        out.push_back(std::move(commands));
        MetricFamily refusals =
            Family("kvt_admin_refusals_total",
                   "Requests the admin interface refused, by reason (token: a wrong one; "
                   "rate_limit: 429; role: a viewer's command; csrf; origin: another site's page)",
                   MetricType::Counter);
        // Kept in a local so that find and end below work on the same container, which two
        // separate calls need not give.
        const auto all = Access->Refusals();
        // Goes through a fixed list instead of the map, so a reason that has not occurred yet is
        // published as 0. With only csrf counted twice, the output is csrf 2 and the other four 0.
        // A new reason must be added to this list, or it is counted but not shown.
        for (const char* reason : {"token", "rate_limit", "role", "csrf", "origin"}) {
            const auto it = all.find(reason);
            refusals.metric.push_back(Value(MetricType::Counter,
                                            it == all.end() ? 0.0 : double(it->second),
                                            {{"reason", reason}}));
        }
        out.push_back(std::move(refusals));
    }
    if (ConsoleDeviceLines)
        out.push_back(Single("kvt_console_device_lines",
                             "Log lines kept for the device pages' replays, all devices together",
                             MetricType::Gauge, double(ConsoleDeviceLines())));
    const FrameTraceBudget& traces = server_.TraceBudget();
    out.push_back(Single("kvt_frame_traces",
                         "Frame traces held (one per connection, and some "
                         "of terminals that left)",
                         MetricType::Gauge, double(traces.Traces())));
    // This is the allowance, not the memory in use, so it does not by itself show how full the
    // traces are.
    out.push_back(Single("kvt_frame_trace_budget_bytes",
                         "What all the frame traces may hold together", MetricType::Gauge,
                         double(traces.Bytes())));
    // Must stay the last step before the return: AddCluster puts the node label on every family
    // already in the list, and one appended after it would go out without the label. Without a
    // cluster node no series gets it.
    if (TClusterNode* cluster = server_.Cluster()) AddCluster(*cluster, out);
    return out;
}

// Appends the cluster's own families, then adds the node label to every sample in out, including
// those that Collect gathered earlier. Call it once per list: a second call would add a second
// label with the same name, which Prometheus does not accept within one series.
void ServerMetrics::AddCluster(TClusterNode& cluster, std::vector<MetricFamily>& out) {
    TClusterNode::Stats& c = cluster.GetStats();
    out.push_back(Single("kvt_cluster_lease_valid",
                         "1 while the node's lease lets it register terminals and relay",
                         MetricType::Gauge, cluster.MayRegister() ? 1 : 0));
    out.push_back(Single("kvt_cluster_relaying", "1 while the node's lease lets it relay",
                         MetricType::Gauge, cluster.MayRelay() ? 1 : 0));
    // The -1 of a node that never renewed is below every real age, so an alert such as "age above
    // 30" stays silent for it; kvt_cluster_lease_valid has to be watched as well.
    out.push_back(Single("kvt_cluster_lease_age_seconds",
                         "Seconds since the node's lease was last renewed (-1: never)",
                         MetricType::Gauge, cluster.SecondsSinceRenewal()));
    // Holds pointers because atomics cannot be copied; the values are read in the loop below. Each
    // name stands beside its counter, so a new outcome needs just one more row.
    const std::pair<const char*, const std::atomic<std::uint64_t>*> counters[] = {
        {"claimed", &c.claims},
        {"refused", &c.refused},
        {"taken_over", &c.takenOver},
        {"failed", &c.claimFailures}};
    MetricFamily claims =
        Family("kvt_cluster_claims_total", "Registrations' claims in the database, by outcome",
               MetricType::Counter);
    for (const auto& [name, value] : counters)
        claims.metric.push_back(
            Value(MetricType::Counter, double(value->load()), {{"outcome", name}}));
    out.push_back(std::move(claims));
    out.push_back(Single("kvt_cluster_lease_losses_total", "Times the node's lease ran out",
                         MetricType::Counter, double(c.leaseLosses.load())));
    out.push_back(Single("kvt_cluster_links_closed_total",
                         "Links closed after a lost lease because another node took them over",
                         MetricType::Counter, double(c.linksClosed.load())));
    out.push_back(Single("kvt_cluster_links_sent_away_total",
                         "Links ended with SD while the node could not serve them (its lease ran "
                         "out or its database did not answer)",
                         MetricType::Counter, double(c.linksSentAway.load())));
    out.push_back(Single("kvt_cluster_heartbeat_failures_total", "Heartbeats that failed",
                         MetricType::Counter, double(c.heartbeatFailures.load())));
    out.push_back(Single("kvt_cluster_fence_refusals_total",
                         "Operations that the claim's check in the database refused (the claim "
                         "was another node's or newer, or the lease had lapsed)",
                         MetricType::Counter, double(c.fenceRefusals.load())));
    out.push_back(Single("kvt_cluster_stale_claims_deleted_total",
                         "Claims of this node that no link stood behind, deleted",
                         MetricType::Counter, double(c.staleClaimsDeleted.load())));
    out.push_back(Single("kvt_cluster_probes_refused_total",
                         "Requests to probe a link that the node had no room for at the time",
                         MetricType::Counter, double(c.probesRefused.load())));
    // Every series says which node it comes from.
    for (MetricFamily& family : out)
        for (ClientMetric& metric : family.metric) metric.label.push_back({"node", cluster.Node()});
}

// Collects anew on every call, with no cached text, so two calls can differ and each pays for the
// full collection, the database probe included when one is set.
std::string ServerMetrics::Text() const {
    return prometheus::TextSerializer().Serialize(Collect());
}
