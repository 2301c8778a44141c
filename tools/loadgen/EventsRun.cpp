// Events mode: one planned event per terminal, inserted in one transaction; measures the
// delay from the commit to each terminal's receipt and checks exactly-once delivery.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/FbAccess.h"
#include "tools/loadgen/ScenarioSupport.h"
#include "tools/loadgen/Scenarios.h"

namespace loadgen {

namespace {

constexpr const char* kEventCmd = "ZP";

std::string EventText(std::uint16_t id) {
    return "udalost " + std::to_string(id);
}

// The site's other program: inserts the events on a thread of its own, so the terminals'
// receipt times are taken while it works.
class EventInserter {
public:
    // The thread starts inside the constructor and uses this object and o by reference, so o must
    // outlive the inserter. The destructor joins, which makes leaving RunEvents early wait for the
    // database work to end.
    EventInserter(const Options& o, std::vector<std::uint16_t> ids)
        : o_(o), ids_(std::move(ids)), thread_([this] { Work(); }) {}
    ~EventInserter() {
        if (thread_.joinable()) thread_.join();
    }
    EventInserter(const EventInserter&) = delete;
    EventInserter& operator=(const EventInserter&) = delete;

    // Work stores done_ as its last step, so a caller that sees true can also read the error and
    // the times, which are plain fields.
    bool Done() const { return done_.load(); }
    // Valid once Done().
    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    Clock::time_point Committed() const { return committed_; }
    double InsertSeconds() const { return Seconds(committed_ - started_); }
    double CommitSeconds() const { return Seconds(committed_ - commitCalled_); }

private:
    void Work() {
        try {
            FbConnection db;
            db.Attach(o_.database, FbLogin{o_.dbUser, o_.dbPassword, o_.dbCharSet});
            FbTransaction tx(db);
            // Taken after the attach, so the insert time covers the transaction from its start
            // through its commit, but not the connection.
            started_ = Clock::now();
            tx.Start();
            {
                // The inner block destroys the statement before commitCalled_ is taken, keeping
                // its cleanup out of the commit time.
                FbStatement insert(db, tx);
                insert.Prepare(
                    "INSERT INTO system_planovane_udalosti (device_id, cmd, data) "
                    "VALUES (?, ?, ?)");
                for (std::uint16_t id : ids_)
                    insert.Execute({std::int32_t(id), std::string(kEventCmd), EventText(id)});
            }
            commitCalled_ = Clock::now();
            tx.Commit();
            committed_ = Clock::now();
            db.Close();
        } catch (const std::exception& e) {
            // An exception leaving the thread function would terminate the process, so it is kept
            // as text. The text must not be empty, because Ok() takes an empty one as success.
            error_ = e.what();
            if (error_.empty()) error_ = "unknown database failure";
        }
        done_.store(true);
    }

    const Options& o_;
    const std::vector<std::uint16_t> ids_;
    std::string error_;
    Clock::time_point started_{}, commitCalled_{}, committed_{};
    std::atomic<bool> done_{false};
    std::thread thread_;  // last: starts once everything above is ready
};

// Keeps one slot per terminal, indexed by t.index, so first receipts can be told from repeats. A
// terminal that gets three events adds 1 to delivered and 2 to duplicates, and only the first sets
// its time.
class EventWatch : public PoolHandler {
public:
    explicit EventWatch(std::size_t terminals) : slots_(terminals) {}

    void OnFrame(Terminal& t, const Frame& f, Clock::time_point now) override {
        if (f.cmd != kEventCmd) {
            ++unexpected;
            return;
        }
        Slot& s = slots_[t.index];
        if (++s.received == 1) {
            s.at = now;
            ++delivered;
            last = now;
        } else {
            ++duplicates;
        }
        // Checked on repeats too. A frame with another terminal's text still counts as received in
        // this slot, so misrouted has to be read alongside delivered.
        if (f.data != EventText(t.id)) ++misrouted;
    }

    struct Slot {
        int received = 0;
        Clock::time_point at{};
    };
    const std::vector<Slot>& Slots() const { return slots_; }

    std::int64_t delivered = 0, duplicates = 0, misrouted = 0, unexpected = 0;
    Clock::time_point last{};

private:
    std::vector<Slot> slots_;
};

}  // namespace

// The terminals are registered before the insert, and the pool keeps running while the inserter
// works, so frames are taken as they arrive. Returns 1 if preparation, registration or the insert
// fails; missing or repeated events are only reported.
int RunEvents(const Options& o) {
    if (!PrepareEngine(o)) return 1;
    const ProcStatus before = ReadProcStatus(o.serverPid);
    EventWatch watch(std::size_t(o.terminals));
    TerminalPool pool(MakePoolConfig(o), watch);
    if (!RegisterAll(pool, o)) return 1;

    std::vector<std::uint16_t> ids;
    // Only terminals that are ready get an event, so expected can be lower than o.terminals and is
    // the base for the missing and exactly-once figures.
    for (const Terminal& t : pool.Terminals())
        if (t.state == TerminalState::Ready) ids.push_back(t.id);
    const auto expected = std::int64_t(ids.size());

    EventInserter inserter(o, ids);
    const auto waitFor =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.eventsWaitS));
    // The insert itself is bounded by the same wait, counted from its start.
    const auto insertDeadline = Clock::now() + waitFor;
    // Done() has to be true before Ok() is asked. With a wait of 10 s, the insert gets up to 10 s
    // here and delivery gets another 10 s counted from the commit.
    pool.Run(insertDeadline, [&] { return inserter.Done(); });
    if (!inserter.Done()) {
        std::cerr << "kvt-loadgen: the events were not committed within " << o.eventsWaitS
                  << " s\n";
        pool.CloseAll();
        return 1;  // the inserter's thread is joined on the way out
    }
    if (!inserter.Ok()) {
        std::cerr << "kvt-loadgen: cannot insert the planned events into " << o.database << ": "
                  << inserter.Error() << "\n";
        pool.CloseAll();
        return 1;
    }
    pool.Run(inserter.Committed() + waitFor, [&] { return watch.delivered >= expected; });
    const auto lingerEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(o.lingerS));
    // The condition is never met, so this runs for the full linger time and catches repeats that
    // arrive after the last expected event.
    pool.Run(lingerEnd, [] { return false; });

    LatencyRecorder delay;
    for (const auto& s : watch.Slots())
        if (s.received > 0) delay.Add(s.at - inserter.Committed());
    // Counted from the slots, since delivered also includes terminals with repeats. If 100 events
    // are expected and one terminal gets its event twice, this is 99 and the verdict below is
    // "no". Two swapped events would still give 100, which is why the verdict also requires
    // misrouted to be 0.
    const std::int64_t exactlyOnce = std::count_if(watch.Slots().begin(), watch.Slots().end(),
                                                   [](const auto& s) { return s.received == 1; });

    Report r("events: " + std::to_string(expected) + " planned event(s), one per terminal, via " +
             "127.0.0.1:" + std::to_string(o.port));
    r.Text("mode", "mode", "events");
    r.Integer("terminals", "terminals", o.terminals);
    r.Integer("events", "events inserted (one transaction)", expected);
    r.Number("insert_s", "insert and commit time", inserter.InsertSeconds(), 4, "s");
    r.Number("commit_s", "commit time", inserter.CommitSeconds(), 4, "s");
    r.Integer("delivered", "terminals that received their event", watch.delivered);
    r.Integer("missing", "terminals that received nothing", expected - watch.delivered);
    r.Integer("duplicates", "extra deliveries", watch.duplicates);
    r.Integer("misrouted", "events with another terminal's text", watch.misrouted);
    r.Integer("exactly_once", "terminals that received their event exactly once", exactlyOnce);
    r.Text("exactly_once_ok", "every event delivered exactly once",
           exactlyOnce == expected && watch.misrouted == 0 ? "yes" : "no");
    r.Latency("delay", "delay from commit to receipt", delay);
    r.Integer("unexpected_frames", "other frames", watch.unexpected);
    AddLinkFigures(r, pool.Counters());
    // Read before CloseAndSettle, while the pool has not yet been closed.
    AddServerFigures(r, "server", "after delivery", ReadProcStatus(o.serverPid));
    CloseAndSettle(pool, o, before, r);
    r.Print(std::cout, o.json);
    return 0;
}

}  // namespace loadgen
