#include "database/UDatabaseCore.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "database/PassageBatches.h"
#include "database/PassageKeys.h"
#include "database/TDbWorkers.h"

namespace {

// The three values travel as parameters, never inside the text.
constexpr const char* kPrechodSql = "SELECT * FROM f_prechod(?, ?, ?)";
// Each passage of a batch runs under one of its own; a new one of the same name replaces the
// one before, so that a batch holds one at a time.
constexpr const char* kSavepointSql = "SAVEPOINT PASSAGE";
constexpr const char* kRollbackToSavepointSql = "ROLLBACK TO SAVEPOINT PASSAGE";
constexpr const char* kCatalogueSql =
    "SELECT z.nazev, z.device_id, z.pripojit, z.odstaveno, sbt.nazev_typu_brambory "
    "FROM system_zarizeni z JOIN system_brambory_typy sbt "
    "ON sbt.typ_brambory_nr = z.typ_brambory_nr ORDER BY z.device_id ASC";
constexpr const char* kPlannedDevicesSql = "SELECT * FROM view_system_udalosti";
constexpr const char* kPlannedEventsSql = "SELECT * FROM f_planovane_udalosti(?)";
constexpr const char* kPingSql = "SELECT 1 FROM RDB$DATABASE";

using Clock = std::chrono::steady_clock;

// What a waiter is told when it got no turn.
constexpr const char* kShuttingDown = "The server is shutting down: the database was not asked";
constexpr const char* kPeerLeft = "The connection closed while it waited for the database";

// Why a fenced operation did not run, for the log.
std::string FenceText(TFenceCheck check) {
    return check == TFenceCheck::Lost
               ? "Cluster :: the claim is another node's or newer: this link does not serve the ID"
               : "Cluster :: the node's lease is not valid by the database's clock";
}

// Firebird does not quote passwords in its messages; this keeps it that way for certain.
std::string WithoutSecret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (std::size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + 3)) {
        text.replace(pos, secret.size(), "***");
    }
    return text;
}

}  // namespace

void tFDbConnectionsParams::Assign(const tFDbConnectionsParams& source) {
    DatabasePath = source.DatabasePath;
    DbUserName = source.DbUserName;
    DbPassword = source.DbPassword;
    DbCharSet = source.DbCharSet;
    DbServerName = source.DbServerName;
    DbPort = source.DbPort;
    ConnectTimeoutSeconds = source.ConnectTimeoutSeconds;
    OperationTimeoutSeconds = source.OperationTimeoutSeconds;
    KeepStatements = source.KeepStatements;
}

// ---------------------------------------------------------------------------------------------

TDBcore::TDBcore(const tFDbConnectionsParams& fDbConnectionsParams,
                 std::int32_t fMaxWriteAtemptCount)
    : ADbConnectionsParams(fDbConnectionsParams),
      AMaxWriteAtemptCount(fMaxWriteAtemptCount),
      FDbLink(std::make_unique<FbConnection>()) {}

TDBcore::~TDBcore() {
    try {
        if (DBactive()) SetDBactive(false);
    } catch (...) {
        // A log sink that throws must not take the owner down with it.
    }
}

void TDBcore::SetDBactive(bool value) {
    if (value) {
        attachWanted_ = !ADbConnectionsParams.DatabasePath.empty();
        FDbConnected = ConnectToDatabase();
    } else {
        attachWanted_ = false;
        FDbConnected = !DisconnectFromDatabase();
    }
}

void TDBcore::ActivateLater() {
    attachWanted_ = !ADbConnectionsParams.DatabasePath.empty();
}

void TDBcore::Log(const std::string& AMsg, std::uint32_t AColor) {
    if (FOnLog) FOnLog(this, "Database Core :: " + AMsg, AColor);
}

std::string TDBcore::DatabaseName() const {
    const tFDbConnectionsParams& p = ADbConnectionsParams;
    // Without a server the path is a local file opened by the embedded engine.
    if (p.DbServerName.empty()) return p.DatabasePath;
    return p.DbServerName + "/" + std::to_string(p.DbPort) + ":" + p.DatabasePath;
}

FbLogin TDBcore::Login(const Operation* op) const {
    FbLogin login{ADbConnectionsParams.DbUserName, ADbConnectionsParams.DbPassword,
                  ADbConnectionsParams.DbCharSet};
    // Setting up a connection never outlasts its setting, nor the operation it serves (the
    // library counts whole seconds, so the rest is rounded up).
    login.connectTimeoutSeconds = std::max(ADbConnectionsParams.ConnectTimeoutSeconds, 0);
    login.overNetwork = !ADbConnectionsParams.DbServerName.empty();
    if (op && op->Deadline() != Clock::time_point::max()) {
        const int left = std::max<int>(
            1, int(std::chrono::ceil<std::chrono::seconds>(op->Deadline() - Clock::now()).count()));
        login.connectTimeoutSeconds =
            login.connectTimeoutSeconds > 0 ? std::min(login.connectTimeoutSeconds, left) : left;
    }
    return login;
}

void TDBcore::LetGo(FbConnection& link, const TDbWatchdog* watchdog) {
    // Once the stop is out of time nothing waits on the engine any more, not even to let go.
    if (watchdog && watchdog->Aborting())
        link.Abandon();
    else
        link.Drop();
}

TDBcore::Operation::~Operation() {
    // The watch ends before the attachment is given back: a cancel fired at this
    // operation's deadline must never reach the next user of the attachment. And an
    // attachment that was asked to cancel is not lent again, whatever came of it: a cancel
    // that found nothing to stop may still fail the next request made on it.
    // Whether it was cancelled is read as the watch ends, in one step: a cancel fired
    // between a look and the end would reach the attachment after it went back.
    const bool cancelled = watch_.End();
    if (cancelled && link_ && link_->Attached()) LetGo(*link_, watchdog_);
    if (waits_) waits_->Record(Clock::now() - start_);
}

Clock::time_point TDBcore::Operation::Deadline() const {
    return leaseEnd_ ? std::min(deadline_, leaseEnd_()) : deadline_;
}

bool TDBcore::Operation::LeaseRanOut() const {
    return leaseEnd_ && leaseEnd_() <= Clock::now();
}

bool TDBcore::Begin(TDbGate::Work work, Operation& op, std::string& why) {
    return Begin(work, op, why, Turn{});
}

bool TDBcore::Begin(TDbGate::Work work, Operation& op, std::string& why, const Turn& turn) {
    const int timeout = ADbConnectionsParams.OperationTimeoutSeconds;
    op.start_ = Clock::now();
    op.waits_ = shared_.waits;
    op.watchdog_ = shared_.watchdog;
    op.deadline_ =
        timeout > 0 ? op.start_ + std::chrono::seconds(timeout) : Clock::time_point::max();
    // Under a claim no wait outlives the node's lease: past it another node may take the
    // identifier over, and nothing of this node's should still be waiting for it then.
    op.leaseEnd_ = turn.leaseEnd;
    if (op.LeaseRanOut()) {
        why = "The node's lease has run out: the database was not asked";
        return false;
    }
    if (shared_.watchdog) {
        // A stopping program cuts everything at its deadline, a reattach included.
        op.deadline_ = std::min(op.deadline_, shared_.watchdog->AbortAt());
        op.watch_ = shared_.watchdog->Start(work, op.deadline_, op.leaseEnd_);
        if (shared_.watchdog->Aborting()) {
            why = kShuttingDown;
            return false;
        }
    }
    const bool attach = work == TDbGate::Work::Attach;
    std::function<bool()> abandoned = turn.abandoned               ? turn.abandoned
                                      : attach || turn.abandonable ? FAbandoned
                                                                   : nullptr;
    if (op.leaseEnd_) {
        // The lease is asked while waiting, as a terminal that left would be.
        abandoned = [&op, gone = std::move(abandoned)] {
            return op.LeaseRanOut() || (gone && gone());
        };
    }
    const TDbGate::Ask ask{
        .abandoned = abandoned,
        .poll = attach ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(200),
        .deadline = op.deadline_,
        .urgent = turn.urgent || TDbWorkers::OnWorkerThread()};
    bool admitted = true, closed = false;
    if (turn.lanes) {
        op.lane_ = turn.lanes->Enter(work, ask);
        admitted = bool(op.lane_);
        closed = !admitted && turn.lanes->Closed();
    }
    if (!admitted) {
        // Refused a lane: it does not go on to wait for an attachment.
    } else if (shared_.pool) {
        op.lease_ = shared_.pool->Acquire(work, ask);
        admitted = bool(op.lease_);
        closed = !admitted && shared_.pool->Closed();
        if (admitted) op.link_ = &op.lease_.Link();
    } else {
        if (shared_.gate) {
            op.pass_ = shared_.gate->Enter(work, ask);
            admitted = bool(op.pass_);
            closed = !admitted && shared_.gate->Closed();
        }
        op.link_ = FDbLink.get();
    }
    if (admitted && (op.watch_.TimedOut() || Clock::now() >= op.Deadline())) {
        // Its turn came too late: it does not run, and the attachment that it would have had
        // goes back untouched (no cancel reaches it).
        admitted = false;
        op.link_ = nullptr;
    }
    if (admitted) {
        op.watch_.Use(op.link_);
        return true;
    }
    if (closed || (shared_.watchdog && shared_.watchdog->Aborting())) {
        why = kShuttingDown;
    } else if (op.LeaseRanOut()) {
        why = "No turn at the database before the node's lease ran out";
    } else if (Clock::now() >= op.deadline_) {
        // A wait for a turn behind other operations is no news of the database itself:
        // those operations tell the outage log whether it answers.
        why = "No turn at the database within " + std::to_string(timeout) +
              " s: the operations before it took that long";
    } else {
        why = kPeerLeft;
    }
    return false;
}

void TDBcore::EnsureAttached(Operation& op) {
    if (!FDbConnected && !attachWanted_) throw std::runtime_error("Database is not connected");
    FbConnection& link = op.Link();
    if (link.Attached()) return;
    link.Attach(DatabaseName(), Login(&op));
    ++reconnects_;
    // A pool's attachment belongs to no terminal: its opening is not the terminal's news.
    if (Pooled()) return;
    FDbConnected = true;
    Log("Reconnect To Database :: OK", kDbLogGreen);
}

void TDBcore::NoteSuccess() {
    if (shared_.outage) shared_.outage->Answered();
}

std::string TDBcore::Describe(const Operation& op, const std::exception& error) const {
    const std::string text = WithoutSecret(error.what(), ADbConnectionsParams.DbPassword);
    if (!op.TimedOut()) return text;
    if (op.LeaseRanOut())
        return "The database did not answer before the node's lease ran out; the operation was "
               "cancelled :: " +
               text;
    return "The database did not answer within " +
           std::to_string(ADbConnectionsParams.OperationTimeoutSeconds) +
           " s; the operation was cancelled :: " + text;
}

void TDBcore::NoteFailure(Operation& op, const std::exception& error) {
    const bool timedOut = op.TimedOut();
    const bool lost = IsConnectionLost(error);
    if (timedOut || lost) {
        // Let go of it without asking a database that may not answer; the next use opens
        // one anew.
        LetGo(op.Link(), shared_.watchdog);
        if (shared_.outage) shared_.outage->Failed(Describe(op, error), op.start_);
    } else if (!op.Link().Attached() && shared_.outage) {
        // The attach itself failed: the database cannot be reached.
        shared_.outage->Failed(Describe(op, error), op.start_);
    }
}

bool TDBcore::ConnectToDatabase() {
    if (Pooled()) return attachWanted_.load();  // the pool attaches when one is needed
    std::lock_guard lock(FMutextDB);
    std::string why;
    Operation op;
    if (!Begin(TDbGate::Work::Attach, op, why)) {
        Log("Connect To Database :: Exception: " + why, kDbLogRed);
        return false;
    }
    try {
        FDbLink->Attach(DatabaseName(), Login(&op));
        Log("Connect To Database :: OK", kDbLogGreen);
        NoteSuccess();
        return true;
    } catch (const std::exception& e) {
        NoteFailure(op, e);
        Log("Connect To Database :: Exception: " + Describe(op, e), kDbLogRed);
        return false;
    }
}

bool TDBcore::DisconnectFromDatabase() {
    if (Pooled()) return true;  // nothing of its own to let go
    std::lock_guard lock(FMutextDB);
    std::string why;
    Operation op;
    if (!Begin(TDbGate::Work::Detach, op, why)) {
        // Out of time at shutdown: the attachment is let go without asking the database,
        // which ends it with the process.
        LetGo(*FDbLink, shared_.watchdog);
        Log("DisconnectFromDatabase :: Exception: " + why, kDbLogRed);
        return true;
    }
    try {
        try {
            FDbLink->Detach();
        } catch (const FbError& e) {
            // An attachment that is already gone, or that does not answer, needs no detaching.
            if (!e.ConnectionLost() && !op.TimedOut()) throw;
            FDbLink->Drop();
        }
        Log("DisconnectFromDatabase :: OK", kDbLogGreen);
        return true;
    } catch (const std::exception& e) {
        Log(std::string("DisconnectFromDatabase :: Exception: ") + e.what(), kDbLogRed);
        return false;
    }
}

void TDBcore::RunStatement(Operation& op, const std::string& sql,
                           const std::function<void(FbStatement&)>& readRows,
                           const std::vector<FbValue>& params) {
    RunTransaction(op, [&](FbConnection& link, FbTransaction& transaction) {
        FbStatement statement(link, transaction);
        statement.Prepare(sql);
        statement.Execute(params);
        readRows(statement);
        statement.Close();
    });
}

void TDBcore::RunTransaction(Operation& op,
                             const std::function<void(FbConnection&, FbTransaction&)>& body) {
    try {
        EnsureAttached(op);
        FbTransaction transaction(op.Link());
        transaction.Start();
        try {
            body(op.Link(), transaction);
            transaction.Commit();
        } catch (...) {
            transaction.RollbackQuietly();
            throw;
        }
        NoteSuccess();
    } catch (const std::exception& e) {
        NoteFailure(op, e);
        throw;
    }
}

bool TDBcore::Ping() {
    std::lock_guard lock(FMutextDB);
    std::string why;
    Operation op;
    if (!Begin(TDbGate::Work::Fetch, op, why)) return false;
    try {
        RunStatement(op, kPingSql, [](FbStatement&) {});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TDBcore::PrepareCall(FbStatement& statement, const std::string& sql) const {
    if (Pooled() && ADbConnectionsParams.KeepStatements)
        statement.PrepareKept(sql);
    else
        statement.Prepare(sql);
}

bool TDBcore::Prechod_Query(TMsgData& aMsg) {
    return Passage(aMsg, {}) == TDbOutcome::Done;
}

TDbOutcome TDBcore::Passage(TMsgData& aMsg, const TPassageOptions& options) {
    std::lock_guard lock(FMutextDB);
    BatchEntry own{.core = this,
                   .msg = &aMsg,
                   .options = options,
                   .sent = aMsg,
                   .key = {serial_, ++passages_}};
    // A passage outside a batch is a batch of one: the same path for the claim's check, the
    // call, the retries and the key.
    PassageBatches* const batches = shared_.batches && shared_.pool ? shared_.batches : nullptr;
    if (batches && (options.closing || batches->AllPassages())) {
        const std::shared_ptr<PassageBatch> batch = batches->JoinOrLead(own, options.closing);
        if (batch) LeadBatch(batches, batch.get(), own);
    } else {
        LeadBatch(nullptr, nullptr, own);
    }
    return own.outcome;
}

void TDBcore::LeadBatch(PassageBatches* batches, PassageBatch* batch, BatchEntry& own) {
    using State = BatchEntry::State;
    std::vector<BatchEntry*> entries{&own};
    // Whatever happens here, the batch ends: its other passages wait for that.
    struct Ending {
        PassageBatches* batches;
        PassageBatch* batch;
        ~Ending() {
            if (batches) batches->End(*batch);
        }
    } ending{batches, batch};
    const auto closeBatch = [&] {
        if (batches)
            for (BatchEntry* e : batches->Close(*batch)) entries.push_back(e);
    };
    const auto settle = [](BatchEntry& e, TDbOutcome outcome) {
        e.outcome = outcome;
        e.state = State::Settled;
    };
    const TClaimFence* const fence = own.options.fence;
    const bool closing = own.options.closing;
    // A leader whose terminal has gone gives the wait up only while nobody has joined its
    // batch; otherwise it leads on for them and leaves its own passage out.
    const auto gone = [this, closing] { return !closing && FAbandoned && FAbandoned(); };
    Turn turn{.leaseEnd = fence ? fence->leaseEnd : nullptr,
              .urgent = closing,
              .abandonable = !closing,
              .lanes = batches ? batches->Lanes() : nullptr};
    if (batches) turn.abandoned = [&] { return gone() && batches->CloseIfAlone(*batch); };
    std::string why;
    Operation op;
    if (!Begin(TDbGate::Work::Passage, op, why, turn)) {
        closeBatch();
        const bool left = why == kPeerLeft;
        for (BatchEntry* e : entries) {
            e->core->Log("Prechod_Query :: Exception: " + why, kDbLogRed);
            settle(*e, left && e == &own ? TDbOutcome::TerminalLeft : TDbOutcome::Failed);
        }
        return;
    }
    // Failures other than lock conflicts are tried again within the budget; lock conflicts
    // until the deadline, with a growing pause.
    std::int32_t attempts = AMaxWriteAtemptCount;
    const auto runOne = [&](FbTransaction& transaction, BatchEntry& e, bool keys) {
        // Nothing is journaled that its terminal could not be answered for.
        if (!e.options.closing && e.core->FAbandoned && e.core->FAbandoned()) {
            e.core->Log("Prechod_Query :: Exception: " + std::string(kPeerLeft), kDbLogRed);
            settle(e, TDbOutcome::TerminalLeft);
            return;
        }
        // The first passage of a transaction needs no savepoint: undoing it is undoing the
        // transaction, which saves a round trip for every passage that commits alone.
        const bool alone = std::none_of(entries.begin(), entries.end(),
                                        [](const BatchEntry* o) { return o->state == State::Ran; });
        RunInBatch(op, transaction, e, keys, alone);
    };
    for (;;) {
        bool committing = false;
        bool keys = false;
        std::unique_ptr<FbTransaction> transaction;
        try {
            EnsureAttached(op);
            transaction = std::make_unique<FbTransaction>(op.Link());
            transaction->Start();
            keys = KeysAvailable(op, *transaction);
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (entries[i]->state == State::Waiting) runOne(*transaction, *entries[i], keys);
            if (batches) {
                for (std::vector<BatchEntry*> more; !(more = batches->Take(*batch)).empty();) {
                    // Taken whole first: a failure half-way leaves none of them unanswered.
                    const std::size_t first = entries.size();
                    entries.insert(entries.end(), more.begin(), more.end());
                    for (std::size_t i = first; i < entries.size(); ++i)
                        runOne(*transaction, *entries[i], keys);
                }
            }
            committing = true;
            transaction->Commit();
            NoteSuccess();
            for (BatchEntry* e : entries)
                if (e->state == State::Ran) settle(*e, TDbOutcome::Done);
            return;
        } catch (const std::exception& e) {
            NoteFailure(op, e);
            if (transaction) transaction->RollbackQuietly();
            closeBatch();
            const bool over = op.TimedOut() || Clock::now() >= op.Deadline();
            const bool lost = op.TimedOut() || IsConnectionLost(e);
            if (committing && lost) {
                // The commit may have reached the database before the connection went: its
                // outcome is unknown, and the keys tell.
                ResolveUnknown(op, entries, keys, e);
            } else {
                // The transaction did not commit: none of it is journaled.
                for (BatchEntry* entry : entries)
                    if (entry->state == State::Ran) entry->state = State::Waiting;
            }
            const std::size_t waiting = std::size_t(std::count_if(
                entries.begin(), entries.end(),
                [](const BatchEntry* entry) { return entry->state == State::Waiting; }));
            if (waiting == 0) return;
            if (over || attempts <= 0) {
                const std::string text =
                    batches
                        ? "Prechod_Query :: batch of " + std::to_string(waiting) +
                              " not committed :: nothing journaled :: Exception: " + Describe(op, e)
                        : "Prechod_Query :: Lock Conflict :: WriteAtemptCount=0 :: SQL: " +
                              std::string(kPrechodSql) + " :: Exception: " + Describe(op, e);
                for (BatchEntry* entry : entries) {
                    if (entry->state != State::Waiting) continue;
                    entry->core->Log(text, kDbLogRed);
                    settle(*entry, TDbOutcome::Failed);
                }
                return;
            }
            --attempts;
        }
    }
}

bool TDBcore::KeysAvailable(Operation& op, FbTransaction& transaction) {
    const bool keys = passage_keys::Available(op.Link(), transaction, DatabaseName());
    if (!keys && !keysMissingTold_.exchange(true))
        Log(std::string("Prechod_Query :: table KVT_PASSAGE_KEY missing :: run ") +
                passage_keys::kScript +
                " on the database: a commit whose outcome is unknown is answered M and not "
                "run again",
            kDbLogRed);
    return keys;
}

void TDBcore::ResolveUnknown(Operation& op, std::vector<BatchEntry*>& entries, bool keys,
                             const std::exception& error) {
    using State = BatchEntry::State;
    const auto unresolved = [&](const std::string& why) {
        for (BatchEntry* e : entries) {
            if (e->state != State::Ran) continue;
            e->core->Log("Prechod_Query :: outcome unknown :: " + why +
                             " :: Exception: " + Describe(op, error),
                         kDbLogRed);
            e->outcome = TDbOutcome::Failed;
            e->state = State::Settled;
        }
    };
    if (!keys) return unresolved("no passage keys in the database: not run again");
    if (op.TimedOut() || Clock::now() >= op.Deadline())
        return unresolved("not looked up: out of time");
    try {
        EnsureAttached(op);
        FbTransaction transaction(op.Link());
        transaction.Start();
        for (BatchEntry* e : entries) {
            if (e->state != State::Ran) continue;
            TMsgData answer = e->sent;
            if (passage_keys::Find(op.Link(), transaction, e->key, answer)) {
                *e->msg = answer;
                e->outcome = TDbOutcome::Done;
                e->state = State::Settled;
                e->core->Log("Prechod_Query :: outcome unknown, found committed", kDbLogGreen);
            } else {
                e->state = State::Waiting;
                e->core->Log("Prechod_Query :: outcome unknown, not committed :: run again",
                             kDbLogGreen);
            }
        }
        transaction.Commit();
        NoteSuccess();
    } catch (const std::exception& e) {
        NoteFailure(op, e);
        unresolved("not looked up :: " + Describe(op, e));
    }
}

void TDBcore::RunInBatch(Operation& op, FbTransaction& transaction, BatchEntry& entry, bool keys,
                         bool alone) {
    FbConnection& link = op.Link();
    TMsgData& msg = *entry.msg;
    const TClaimFence* const fence = entry.options.fence;
    const bool closing = entry.options.closing;
    // Bound from what the terminal sent: a passage run again sends the same.
    const std::vector<FbValue> params{entry.sent.IdDevice, entry.sent.cmd, entry.sent.data};
    const auto run = [&](const char* sql) {
        FbStatement statement(link, transaction);
        PrepareCall(statement, sql);
        statement.Execute();
        statement.Close();
    };
    // Undoes what this passage wrote, and only that.
    const auto undo = [&] {
        if (alone) {
            transaction.Rollback();
            transaction.Start();
        } else {
            run(kRollbackToSavepointSql);
        }
    };
    std::int32_t attempts = AMaxWriteAtemptCount;
    // 5, 20, 80, 320 and 1280 ms with the budget of 5: a conflict that lasts gets time to
    // clear, one that passes costs little.
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (!alone) run(kSavepointSql);
        try {
            msg = entry.sent;
            // The claim is checked, and its row locked, in the passage's own savepoint: the
            // lock holds until the commit, and a refusal undoes only this passage.
            TFenceCheck check = TFenceCheck::Holds;
            if (fence && !closing) check = CheckFence(link, transaction, *fence);
            if (check == TFenceCheck::Holds) {
                FbStatement call(link, transaction);
                PrepareCall(call, kPrechodSql);
                call.Execute(params);
                if (call.Eof()) {
                    msg.IdDevice = -1;
                    msg.cmd.clear();
                    msg.data.clear();
                } else {
                    msg.cmd = call.AsText(0);
                    msg.data = call.AsText(1);
                    msg.ReturningStav = call.AsText(2);
                }
                call.Close();
                if (fence && closing) check = CheckFence(link, transaction, *fence, true);
            }
            if (check != TFenceCheck::Holds) {
                undo();
                entry.core->Log("Prechod_Query :: " + FenceText(check) + " :: nothing journaled",
                                kDbLogRed);
                entry.outcome =
                    check == TFenceCheck::Lost ? TDbOutcome::ClaimLost : TDbOutcome::LeaseLapsed;
                entry.state = BatchEntry::State::Settled;
                return;
            }
            if (keys)
                passage_keys::Write(link, transaction, entry.key, entry.sent.IdDevice, msg,
                                    Pooled() && ADbConnectionsParams.KeepStatements);
            entry.state = BatchEntry::State::Ran;
            return;
        } catch (const FbError& e) {
            if (op.TimedOut() || Clock::now() >= op.Deadline() || e.ConnectionLost()) throw;
            undo();
            if (e.DuplicateKey() && !e.LockConflict() && keys &&
                FoundCommitted(op, transaction, entry))
                return;
            if (attempts > 0) {
                --attempts;
                if (e.LockConflict()) {
                    // Another transaction holds a row that the passage writes (a commit of
                    // this very passage may still be under way): each try waits longer.
                    entry.core->Log("Prechod_Query :: Repeat Lock Conflict :: WriteAtempCount=" +
                                        std::to_string(attempts) + " :: Exception: " + e.what(),
                                    kDbLogGreen);
                    const auto left = op.Deadline() - Clock::now();
                    std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
                    pause *= 4;
                }
                continue;
            }
            entry.core->Log(
                "Prechod_Query :: Lock Conflict :: WriteAtemptCount=" + std::to_string(attempts) +
                    " :: SQL: " + kPrechodSql + " :: Exception: " + Describe(op, e),
                kDbLogRed);
            entry.outcome = TDbOutcome::Failed;
            entry.state = BatchEntry::State::Settled;
            return;
        }
    }
}

bool TDBcore::FoundCommitted(Operation& op, FbTransaction& transaction, BatchEntry& entry) {
    // The key is there already: this passage committed in an earlier transaction whose
    // answer was lost. Its answer is the one that stands.
    TMsgData answer = entry.sent;
    if (!passage_keys::Find(op.Link(), transaction, entry.key, answer)) return false;
    *entry.msg = answer;
    entry.outcome = TDbOutcome::Done;
    entry.state = BatchEntry::State::Settled;
    entry.core->Log("Prechod_Query :: outcome unknown, found committed", kDbLogGreen);
    return true;
}

bool TDBcore::PlanUdalosti_Query(std::int32_t AIDperiferie,
                                 std::vector<std::unique_ptr<TMsgDataClass>>& aLstOfMsg) {
    return PlannedEvents(AIDperiferie, aLstOfMsg, nullptr) == TDbOutcome::Done;
}

TDbOutcome TDBcore::PlannedEvents(std::int32_t AIDperiferie,
                                  std::vector<std::unique_ptr<TMsgDataClass>>& aLstOfMsg,
                                  const TClaimFence* fence) {
    std::lock_guard lock(FMutextDB);
    aLstOfMsg.clear();
    std::string why;
    Operation op;
    const Turn turn{.leaseEnd = fence ? fence->leaseEnd : nullptr};
    if (!Begin(TDbGate::Work::Fetch, op, why, turn)) {
        Log("PlanUdalosti_Query :: Exception: " + why, kDbLogRed);
        return TDbOutcome::Failed;
    }
    // Thrown out of the transaction, which is rolled back: it holds the row's lock at most.
    struct Refused {
        TFenceCheck check;
    };
    TFenceCheck check = TFenceCheck::Holds;
    try {
        RunTransaction(op, [&](FbConnection& link, FbTransaction& transaction) {
            // Fetching marks the events as sent: only under a claim that holds.
            if (fence) check = CheckFence(link, transaction, *fence);
            if (check != TFenceCheck::Holds) throw Refused{check};
            FbStatement rows(link, transaction);
            PrepareCall(rows, kPlannedEventsSql);
            rows.Execute({AIDperiferie});
            for (; !rows.Eof(); rows.Next()) {
                aLstOfMsg.push_back(std::make_unique<TMsgDataClass>(
                    AIDperiferie, rows.AsText(0), rows.AsText(1), rows.AsText(2)));
            }
            rows.Close();
        });
    } catch (const Refused&) {
        aLstOfMsg.clear();
    } catch (const std::exception& e) {
        // The events read before the failure stay in the list (they were not marked).
        Log("PlanUdalosti_Query :: Exception: " + Describe(op, e), kDbLogRed);
        return TDbOutcome::Failed;
    }
    if (check == TFenceCheck::Holds) return TDbOutcome::Done;
    NoteSuccess();
    Log("PlanUdalosti_Query :: " + FenceText(check) + " :: no event fetched", kDbLogRed);
    return check == TFenceCheck::Lost ? TDbOutcome::ClaimLost : TDbOutcome::LeaseLapsed;
}

// ---------------------------------------------------------------------------------------------

bool TDBGlobalCore::Peripheral_Load(TDeviceListTarget& AListWP) {
    return FillList(ReadCatalogue(AListWP.ColumnCount()), AListWP);
}

TCatalogue TDBGlobalCore::ReadCatalogue(int columnCount) {
    TCatalogue catalogue;
    std::lock_guard lock(FMutextDB);
    std::string why;
    Operation op;
    if (!Begin(TDbGate::Work::Fetch, op, why)) {
        catalogue.error = why;
        return catalogue;
    }
    try {
        RunStatement(op, kCatalogueSql, [&](FbStatement& rows) {
            for (; !rows.Eof(); rows.Next()) {
                auto& [caption, subItems] = catalogue.rows.emplace_back();
                if (rows.ColumnCount() == 0) continue;
                for (int i = 0; i < columnCount; ++i) {
                    // The first position that matches wins. A value that fails leaves the
                    // row with what it got so far, as the list would have shown it.
                    if (i == 0) {
                        caption = rows.AsText(0);
                    } else if (i == posID + 1) {
                        subItems.push_back(rows.AsText(1));
                    } else if (i == posPripojit + 1) {
                        subItems.push_back(rows.AsText(2));
                    } else if (i == posOdstaveno + 1) {
                        subItems.push_back(rows.AsText(3));
                    } else if (i == posType + 1) {
                        subItems.push_back(rows.AsText(4));
                    } else if (i == posConnected + 1) {
                        subItems.push_back("0");
                    } else {
                        subItems.push_back("-");
                    }
                }
            }
        });
        catalogue.ok = true;
    } catch (const std::exception& e) {
        catalogue.error = Describe(op, e);
    }
    return catalogue;
}

bool TDBGlobalCore::FillList(const TCatalogue& catalogue, TDeviceListTarget& AListWP) {
    try {
        AListWP.Clear();
        for (const auto& [caption, subItems] : catalogue.rows) AListWP.AddRow(caption, subItems);
        if (!catalogue.ok) throw std::runtime_error(catalogue.error);
        NoteOutcome(catalogueFailing_, "Peripheral_Load", nullptr);
        return true;
    } catch (const std::exception& e) {
        NoteOutcome(catalogueFailing_, "Peripheral_Load", &e);
        return false;
    }
}

bool TDBGlobalCore::CheckPlanUdalosti(std::vector<std::string>& AStringListOfDevice) {
    std::lock_guard lock(FMutextDB);
    std::string why;
    Operation op;
    if (!Begin(TDbGate::Work::Fetch, op, why)) {
        const std::runtime_error error(why);
        NoteOutcome(checkFailing_, "CheckPlanUdalosti", &error);
        return false;
    }
    try {
        RunStatement(op, kPlannedDevicesSql, [&](FbStatement& rows) {
            for (; !rows.Eof(); rows.Next()) AStringListOfDevice.push_back(rows.AsText(0));
        });
        NoteOutcome(checkFailing_, "CheckPlanUdalosti", nullptr);
        return true;
    } catch (const std::exception& e) {
        const std::runtime_error error(Describe(op, e));
        NoteOutcome(checkFailing_, "CheckPlanUdalosti", &error);
        return false;
    }
}

std::optional<std::uint64_t> TDBGlobalCore::PurgePassageKeysWhenDue() {
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t due = nextPurge_.load();
    if (now < due) return std::nullopt;
    const std::int64_t next =
        now + std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1)).count();
    if (!nextPurge_.compare_exchange_strong(due, next)) return std::nullopt;
    std::lock_guard lock(FMutextDB);
    std::string why;
    Operation op;
    if (!Begin(TDbGate::Work::Fetch, op, why)) return std::nullopt;
    std::uint64_t deleted = 0;
    try {
        RunTransaction(op, [&](FbConnection& link, FbTransaction& transaction) {
            if (passage_keys::Available(link, transaction, DatabaseName()))
                deleted = passage_keys::Purge(link, transaction);
        });
    } catch (const std::exception& e) {
        Log("Passage keys not purged :: Exception: " + Describe(op, e), kDbLogRed);
        return std::nullopt;
    }
    return deleted;
}

void TDBGlobalCore::NoteOutcome(bool& failing, const char* operation, const std::exception* error) {
    {
        std::lock_guard lock(outcomeMutex_);
        if ((error != nullptr) == failing) return;
        failing = error != nullptr;
    }
    if (!OnOutage) return;
    try {
        if (error)
            OnOutage(this, std::string(operation) + " :: Exception: " + error->what(), kDbLogRed);
        else
            OnOutage(this, std::string(operation) + " :: OK", kDbLogGreen);
    } catch (...) {
        // The answer stands whether or not the line could be written.
    }
}
