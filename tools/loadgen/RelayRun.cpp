// Relay mode: closed-loop passages through the server, or paced ones with --rate-ms; in
// reconnect mode a terminal whose link ends connects again and registers afresh.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/loadgen/ScenarioSupport.h"
#include "tools/loadgen/Scenarios.h"

namespace loadgen {

namespace {

// Keeps the passages going from the pool's callbacks. SendPassage marks the terminal's slot as
// awaiting and raises outstanding_; whichever comes first of an answer, a lost link or a timeout
// clears the mark and lowers the count. Once stopping_ is set no new passage goes out, and the run
// is over when outstanding_ reaches zero.
class RelayLoop : public PoolHandler {
public:
    // The options are kept by reference and must outlive this object. There is one slot per
    // terminal, found by Terminal::index, so an index must stay below o.terminals.
    explicit RelayLoop(const Options& o)
        : o_(o),
          reconnect_(o.mode == Mode::Reconnect),
          reconnectDelay_(std::chrono::milliseconds(o.reconnectMs)),
          rate_(std::chrono::milliseconds(o.rateMs)),
          timeout_(std::chrono::milliseconds(o.timeoutMs)),
          slots_(std::size_t(o.terminals)) {}

    // To be called after the first registrations: until running_ is set here, OnRegistered sends
    // nothing and OnTick returns at once, so connection setup stays out of the figures. With
    // --rate-ms 1000 and 4 terminals the first passages fall due at 0, 250, 500 and 750 ms.
    void Start(TerminalPool& pool, Clock::time_point now) {
        pool_ = &pool;
        start_ = now;
        stopAt_ = now + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(o_.durationS));
        running_ = true;
        const auto n = pool.Terminals().size();
        for (Terminal& t : pool.Terminals()) {
            if (t.state != TerminalState::Ready) continue;
            // Paced terminals start spread over one period, so they do not march in step.
            if (rate_.count() > 0)
                pool.Schedule(t, now + rate_ * t.index / n);
            else
                SendPassage(t, now);
        }
    }

    // Both parts are needed: outstanding_ is also zero between paced passages, and stopping_ may
    // be set while answers are still due.
    bool Finished() const { return stopping_ && outstanding_ == 0; }
    Clock::time_point StartTime() const { return start_; }
    Clock::time_point LastAnswer() const { return lastAnswer_; }
    const LatencyRecorder& Latency() const { return latency_; }

    // A passage that ends is counted in one of answered, mFrames, timeouts or lostInFlight.
    // Mismatches are a part of answered, not a class beside it.
    std::int64_t sent = 0, answered = 0, mFrames = 0, mismatches = 0, timeouts = 0, unexpected = 0,
                 lostInFlight = 0, sdFrames = 0, reconnects = 0, reregistered = 0;
    // Reconnect mode: from each lost link to the terminal's next registration.
    LatencyRecorder reregistration;
    std::int64_t firstLossMs = 0, lastReregisteredMs = 0;  // wall clock, ms since the epoch
    std::vector<std::string> answeredData;

    // A default time point in lostAt means "not lost". Links that end after stopping_ is set are
    // not marked, so they do not count here.
    std::int64_t StillLost() const {
        std::int64_t n = 0;
        for (const Slot& s : slots_) n += s.lostAt != Clock::time_point{} ? 1 : 0;
        return n;
    }

    void OnRegistered(Terminal& t, const Frame&, Clock::time_point now) override {
        Slot& s = slots_[t.index];
        // Only a terminal that lost its link during the run has lostAt set. The sample covers the
        // reconnect pause and any failed attempts in between.
        if (s.lostAt != Clock::time_point{}) {
            reregistration.Add(now - s.lostAt);
            ++reregistered;
            lastReregisteredMs = WallMs();
            s.lostAt = {};
        }
        if (running_) SendPassage(t, now);
    }

    void OnFrame(Terminal& t, const Frame& f, Clock::time_point now) override {
        Slot& s = slots_[t.index];
        // Outside reconnect mode "SD" gets no special treatment: it counts as a mismatch if a
        // passage was awaited, otherwise as unexpected.
        if (reconnect_ && f.cmd == "SD") {
            // The server goes: the terminal connects again, elsewhere behind a balancer.
            ++sdFrames;
            pool_->Close(t, CloseReason::ByUs);
            return;
        }
        // Without this test a frame that answers nothing would lower outstanding_ and could end
        // the run too early.
        if (!s.awaiting) {
            ++unexpected;
            return;
        }
        s.awaiting = false;
        --outstanding_;
        // An "M" frame ends the passage but gives no latency sample and does not move lastAnswer_.
        if (f.cmd == "M") {
            ++mFrames;  // the server could not complete the passage
        } else {
            ++answered;
            latency_.Add(now - s.sentAt);
            lastAnswer_ = now;
            if (!o_.answeredFile.empty()) answeredData.push_back(s.data);
            // For passage 7 the data is "karta 7" and the expected answer is "OK" with "Příchod:
            // karta 7". The comparison is by bytes, so the literal must be compiled as UTF-8. A
            // wrong answer still keeps its latency sample.
            if (f.cmd != "OK" || f.data != "Příchod: " + s.data) ++mismatches;
        }
        // Comes last because it may send at once, which overwrites the slot's data and sentAt.
        Next(t, s, now);
    }

    void OnDue(Terminal& t, Clock::time_point now) override { SendPassage(t, now); }

    void OnClosed(Terminal& t, CloseReason, Clock::time_point now) override {
        Slot& s = slots_[t.index];
        // The answer can no longer arrive, so the passage must leave outstanding_, or Finished
        // would wait for it until the deadline.
        if (s.awaiting) {
            s.awaiting = false;
            --outstanding_;
            ++lostInFlight;
        }
        if (!reconnect_ || !running_ || stopping_) return;
        // lostAt keeps the first loss when a new attempt fails as well; only reconnectAt moves on.
        if (s.lostAt == Clock::time_point{}) {
            s.lostAt = now;
            if (firstLossMs == 0) firstLossMs = WallMs();
        }
        s.reconnectAt = now + reconnectDelay_;
    }

    void OnTick(Clock::time_point now) override {
        if (!running_) return;
        if (reconnect_ && !stopping_) {
            for (Terminal& t : pool_->Terminals()) {
                Slot& s = slots_[t.index];
                // The unset value needs its own test: as a time it lies in the past and would look
                // due.
                if (t.state != TerminalState::Closed || s.reconnectAt == Clock::time_point{} ||
                    now < s.reconnectAt)
                    continue;
                // Cleared before Restart, so that the next tick does not restart the terminal
                // again and a new time set by OnClosed is not wiped out.
                s.reconnectAt = {};
                ++reconnects;
                pool_->Restart(t, now);
            }
        }
        // Needed besides the tests in Next and SendPassage, which do not run while the terminals
        // are all disconnected or waiting for their next turn.
        if (now >= stopAt_) stopping_ = true;
        if (outstanding_ == 0) return;
        for (Terminal& t : pool_->Terminals()) {
            Slot& s = slots_[t.index];
            if (!s.awaiting || now - s.sentAt <= timeout_) continue;
            // No answer in time: the link is out of step, so the terminal is retired.
            s.awaiting = false;
            --outstanding_;
            ++timeouts;
            // The passage is settled before the close, so OnClosed does not count it a second time
            // as lost in flight.
            pool_->Close(t, CloseReason::ByUs);
        }
    }

private:
    struct Slot {
        bool awaiting = false;
        Clock::time_point sentAt{};
        std::string data;
        Clock::time_point lostAt{};       // the link ended and no registration since
        Clock::time_point reconnectAt{};  // when to connect again
    };

    // Wall-clock time, for the two epoch figures only. Intervals use Clock, since the system clock
    // can be set during a run.
    static std::int64_t WallMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    void Next(Terminal& t, Slot& s, Clock::time_point now) {
        if (now >= stopAt_) stopping_ = true;
        if (stopping_) return;
        // The period runs from the last send, not from the answer. At 1000 ms, an answer after 300
        // ms leaves a pause of 700 ms; one after 1200 ms makes the next passage due at once, and
        // missed turns are not made up.
        if (rate_.count() > 0)
            pool_->Schedule(t, std::max(now, s.sentAt + rate_));
        else
            SendPassage(t, now);
    }

    // Expects that the terminal awaits nothing: a second passage would raise outstanding_ again
    // while the slot can clear only one.
    void SendPassage(Terminal& t, Clock::time_point now) {
        // The limit is shared by the terminals: with --count 5 the fifth passage leaves while sent
        // is 4, and the next call finds 5 and stops the run.
        if (now >= stopAt_ || (o_.count > 0 && sent >= o_.count)) stopping_ = true;
        if (stopping_ || t.state != TerminalState::Ready) return;
        Slot& s = slots_[t.index];
        s.data = "karta " + std::to_string(++sent);
        // Read afresh because now can be old: Start passes one value for the whole crowd, and the
        // time spent sending to earlier terminals would be added to the latency of later ones.
        s.sentAt = Clock::now();
        s.awaiting = true;
        ++outstanding_;
        // Sent after the bookkeeping, so a link that ends during the call finds the passage
        // already recorded.
        pool_->Send(t, "PR", s.data);
    }

    const Options& o_;
    const bool reconnect_;
    const Clock::duration reconnectDelay_;
    const Clock::duration rate_;
    const Clock::duration timeout_;
    std::vector<Slot> slots_;
    TerminalPool* pool_ = nullptr;
    LatencyRecorder latency_;
    Clock::time_point start_{}, stopAt_{}, lastAnswer_{};
    std::int64_t outstanding_ = 0;
    bool running_ = false;
    bool stopping_ = false;
};

}  // namespace

// The first server figures are read before any connection exists, as the baseline. The loop is
// declared before the pool and therefore outlives it.
int RunRelay(const Options& o) {
    const ProcStatus before = ReadProcStatus(o.serverPid);
    RelayLoop loop(o);
    TerminalPool pool(MakePoolConfig(o), loop);
    if (!RegisterAll(pool, o)) return 1;

    // With the default options the deadline below is 10 s of run, 10 s of answer timeout and 1 s
    // of margin, 21 s after the start.
    loop.Start(pool, Clock::now());
    // Bounded even if answers stop: the duration, then one answer timeout to drain.
    const auto deadline =
        loop.StartTime() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.durationS)) +
        std::chrono::milliseconds(o.timeoutMs) + std::chrono::seconds(1);
    // A reconnecting crowd may all be between links for a moment: only time ends its run.
    pool.Run(deadline,
             [&] { return loop.Finished() || (o.mode != Mode::Reconnect && pool.Open() == 0); });
    // Read before CloseAndSettle, while surviving links are still open.
    const ProcStatus during = ReadProcStatus(o.serverPid);

    // Measured to the last answer so that the drain does not lower the rate: 500 answers, the last
    // at 10 s, give 50 per second even if the run lasted 21 s. Without an answer the whole run
    // counts.
    const double elapsed = loop.answered > 0 ? Seconds(loop.LastAnswer() - loop.StartTime())
                                             : Seconds(Clock::now() - loop.StartTime());
    Report r(std::string(ModeName(o.mode)) + ": " + std::to_string(o.terminals) +
             " terminal(s) through 127.0.0.1:" + std::to_string(o.port) +
             (o.rateMs > 0 ? ", one passage every " + std::to_string(o.rateMs) + " ms each"
                           : ", closed loop"));
    r.Text("mode", "mode", ModeName(o.mode));
    r.Integer("terminals", "terminals", o.terminals);
    r.Integer("rate_ms", "pause between passages", o.rateMs, "ms");
    r.Number("elapsed_s", "measured time", elapsed, 3, "s");
    r.Integer("passages", "passages answered", loop.answered);
    r.Number("passages_per_s", "passages per second", elapsed > 0 ? loop.answered / elapsed : 0.0,
             1);
    r.Latency("latency", "latency", loop.Latency());
    r.Integer("m_frames", "\"M\" frames (passage failed in the server)", loop.mFrames);
    r.Integer("mismatches", "answers other than the expected one", loop.mismatches);
    r.Integer("timeouts", "answer timeouts", loop.timeouts);
    r.Integer("lost_in_flight", "links that ended with a passage unanswered", loop.lostInFlight);
    r.Integer("unexpected_frames", "frames that answered nothing", loop.unexpected);
    if (o.mode == Mode::Reconnect) {
        r.Integer("sd_frames", "\"SD\" demands received", loop.sdFrames);
        r.Integer("reconnects", "connections made again", loop.reconnects);
        r.Integer("reregistered", "terminals registered again after a lost link",
                  loop.reregistered);
        r.Integer("still_lost", "terminals not registered again by the end", loop.StillLost());
        r.Latency("reregistration", "from a lost link to the new registration",
                  loop.reregistration);
        r.Integer("first_loss_epoch_ms", "first lost link (ms since the epoch)", loop.firstLossMs);
        r.Integer("last_reregistered_epoch_ms", "last new registration (ms since the epoch)",
                  loop.lastReregisteredMs);
    }
    // Lines follow the order of the answers, not the passage numbers. Mismatched answers are
    // included, passages that ended with "M" are not.
    if (!o.answeredFile.empty()) {
        std::ofstream f(o.answeredFile, std::ios::trunc);
        for (const std::string& d : loop.answeredData) f << d << '\n';
    }
    AddLinkFigures(r, pool.Counters());
    AddServerFigures(r, "server_before", "before", before);
    AddServerFigures(r, "server", "at the end of the run", during);
    // Takes the report as well, so it has to come before Print.
    CloseAndSettle(pool, o, before, r);
    r.Print(std::cout, o.json);
    return 0;
}

}  // namespace loadgen
