// Database access of the server: connection settings, the passage record, planned events,
// the per-connection database core and the global core for catalogue and event checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/FbAccess.h"
#include "database/TClaimFence.h"
#include "database/TDbGate.h"
#include "database/TDbOutage.h"
#include "database/TDbPool.h"
#include "database/TDbWaits.h"
#include "database/TDbWatchdog.h"

// Log sink shared by the protocol engine, the database core and the server component:
// (sender, text, colour 0x00BBGGRR). The protocol module declares the same alias; this module
// keeps its own so that it depends on nothing but std and the Firebird client.
using TcpOnLog = std::function<void(void* sender, const std::string& text, std::uint32_t color)>;

inline constexpr std::uint32_t kDbLogRed = 255;
inline constexpr std::uint32_t kDbLogGreen = 0x8000;

// Connection settings, read by every core when it connects. An empty DbServerName opens
// DatabasePath as a local file through the embedded engine.
class tFDbConnectionsParams {
public:
    tFDbConnectionsParams() = default;
    explicit tFDbConnectionsParams(void* /*owner*/) {}

    void Assign(const tFDbConnectionsParams& source);

    std::string DatabasePath;
    std::string DbUserName;
    std::string DbPassword;
    std::string DbCharSet;
    std::string DbServerName;
    std::int32_t DbPort = 0;
    // Bounds on waiting for the database: setting up a connection to a server, and one
    // whole operation (its turn, its attempts and reattaching included).
    std::int32_t ConnectTimeoutSeconds = 10;
    std::int32_t OperationTimeoutSeconds = 30;
    // A pooled attachment compiles the passage's and the planned events' statements once and
    // keeps them until it ends; false compiles them at every use (for comparison).
    bool KeepStatements = true;
};

class PassageBatch;
class PassageBatches;
struct BatchEntry;

// What the database cores of one process share; any part may be missing.
struct TDbShared {
    TDbGate* gate = nullptr;  // admission, for cores with attachments of their own
    TDbPool* pool = nullptr;  // when set, the cores have no attachment and borrow one of these
    TDbWatchdog* watchdog = nullptr;  // bounds every operation by the operation timeout
    TDbOutage* outage = nullptr;      // told of every operation's outcome
    TDbWaits* waits = nullptr;        // told how long every operation took
    // With a pool: passages that arrive close together share one transaction (group commit).
    PassageBatches* batches = nullptr;
};

// How a database operation for a terminal ended.
enum class TDbOutcome {
    Done,         // it ran and committed
    Failed,       // the database could not be asked, or the call failed for good
    LeaseLapsed,  // fenced: the claim is this node's, but its lease is not valid now
    ClaimLost,    // fenced: another node or a newer claim holds the identifier
    TerminalLeft  // its terminal went before it ran: nothing was journaled
};

// A passage's key in the database (see PassageKeys): the core that made it within this
// process, and its number there. With the process's incarnation it is unique for ever.
struct PassageKey {
    std::int64_t link = 0;
    std::int64_t seq = 0;
};

// A passage's circumstances beyond its record.
struct TPassageOptions {
    // With several nodes, the claim that it runs under (see TClaimFence); none for a single
    // server.
    const TClaimFence* fence = nullptr;
    // The closing "SD" of a link that has ended: it queues ahead of the passages, so that a
    // claim is let go in time, is never given up for a terminal that has gone, and deletes
    // the claim in its transaction.
    bool closing = false;
};

// One passage: in, what the terminal sent; out, what to send back and the state text.
struct TMsgData {
    std::int32_t IdDevice = 0;
    std::string cmd;
    std::string data;
    std::string ReturningStav;
};

// One planned event fetched for a device.
class TMsgDataClass {
public:
    TMsgDataClass(std::int32_t id, std::string command, std::string text, std::string stav)
        : IdDevice(id),
          cmd(std::move(command)),
          data(std::move(text)),
          ReturningStav(std::move(stav)) {}

    std::int32_t IdDevice;
    std::string cmd;
    std::string data;
    std::string ReturningStav;
};

// One terminal's (or one global task's) database access, one operation at a time. With an
// attachment of its own it holds only that between operations: every operation starts its
// own transaction and statement and ends both, which keeps an idle core small. With a pool
// it holds nothing, and each operation borrows an attachment.
class TDBcore {
public:
    // params is referenced, not copied: the values are read at each connect.
    TDBcore(const tFDbConnectionsParams& fDbConnectionsParams, std::int32_t fMaxWriteAtemptCount);
    virtual ~TDBcore();
    TDBcore(const TDBcore&) = delete;
    TDBcore& operator=(const TDBcore&) = delete;

    // Connection state; writing true connects, writing false disconnects.
    bool DBactive() const { return FDbConnected.load(); }
    void SetDBactive(bool value);
    // Switched on (DBactive written true, not since false) with a database to open. A
    // core whose first attach failed, say during an outage, attaches on its next operation,
    // just as after a lost attachment, and is DBactive from then on.
    bool Activated() const { return FDbConnected.load() || attachWanted_.load(); }

    // Set the sink before the core is shared between threads. It must outlive the core: the
    // destructor of a connected core logs its disconnect.
    const TcpOnLog& OnLog() const { return FOnLog; }
    void SetOnLog(TcpOnLog onLog) { FOnLog = std::move(onLog); }

    // The process's admission to database work; none lets every operation in at once. Set
    // it before the core is used; it must outlive the core.
    void SetGate(TDbGate* gate) { shared_.gate = gate; }
    // Everything shared at once (see TDbShared); the same rules.
    void SetShared(const TDbShared& shared) { shared_ = shared; }
    bool Pooled() const { return shared_.pool != nullptr; }
    // Marks the core switched on without attaching: its first operation attaches, on
    // whichever thread runs it.
    void ActivateLater();
    // Asked while an attach or a passage waits for its turn: true gives up the wait (the
    // terminal has gone, so nothing is journaled that it could not be answered for).
    void SetAbandoned(std::function<bool()> abandoned) { FAbandoned = std::move(abandoned); }

    std::int32_t MaxPocetPokusuJednohoDotazu() const { return AMaxWriteAtemptCount; }
    void SetMaxPocetPokusuJednohoDotazu(std::int32_t value) { AMaxWriteAtemptCount = value; }

    // Calls f_prechod with the record's identifier, command and data. True when the call
    // completed, with a row (values copied back) or without (IdDevice -1, cmd and data
    // empty); false when it failed for good after the retry budget.
    bool Prechod_Query(TMsgData& aMsg);
    // The same, with its circumstances, telling why it did not commit.
    TDbOutcome Passage(TMsgData& aMsg, const TPassageOptions& options);

    // Replaces the list by the planned events of one device. True on success.
    bool PlanUdalosti_Query(std::int32_t AIDperiferie,
                            std::vector<std::unique_ptr<TMsgDataClass>>& aLstOfMsg);
    // The same under a claim (none: as PlanUdalosti_Query); the events are fetched, and so
    // marked, only while the claim holds.
    TDbOutcome PlannedEvents(std::int32_t AIDperiferie,
                             std::vector<std::unique_ptr<TMsgDataClass>>& aLstOfMsg,
                             const TClaimFence* fence);

    void Log(const std::string& AMsg, std::uint32_t AColor);

    // Reads one row of the system table: true when the database answers. Any thread; a core
    // of its own, without gate or pool, sees the database and not the queue.
    bool Ping();

    // Attachments opened anew after a lost one, by every core of the process.
    static std::uint64_t ReconnectCount() { return reconnects_.load(); }

protected:
    // One operation: its turn (a slot at the gate, or a borrowed attachment), the attachment
    // it uses and the watch on its deadline. Everything is given back when it goes.
    class Operation {
    public:
        Operation() = default;
        // Tells the waits how long it took, from its Begin.
        ~Operation();
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

        FbConnection& Link() const { return *link_; }
        bool TimedOut() const { return watch_.TimedOut(); }
        // Its own deadline, or the end of the node's lease as it stands now if that comes
        // first.
        std::chrono::steady_clock::time_point Deadline() const;
        bool LeaseRanOut() const;

    private:
        friend class TDBcore;
        std::chrono::steady_clock::time_point start_;
        std::chrono::steady_clock::time_point deadline_;  // the timeout's (and the stop's)
        std::function<std::chrono::steady_clock::time_point()> leaseEnd_;
        TDbWaits* waits_ = nullptr;
        const TDbWatchdog* watchdog_ = nullptr;
        TDbWatchdog::Watch watch_;  // ends last: it covers the giving back
        TDbGate::Pass lane_;        // a batch's lane (Turn::lanes), held until the end
        TDbGate::Pass pass_;
        TDbPool::Lease lease_;
        FbConnection* link_ = nullptr;
    };

    // How an operation waits for its turn.
    struct Turn {
        // No wait beyond the end of the node's lease as it stands (see TClaimFence).
        std::function<std::chrono::steady_clock::time_point()> leaseEnd;
        bool urgent = false;       // ahead of the passages in the queue
        bool abandonable = false;  // given up when the terminal has gone (SetAbandoned)
        std::function<bool()> abandoned =
            nullptr;               // when set, asked in place of the terminal's check
        TDbGate* lanes = nullptr;  // when set, entered first, in the same way (PassageBatches)
    };

    // Starts an operation under FMutextDB. False, with the reason in why, when it may not
    // run (shutdown, the terminal left, or no turn before the deadline).
    bool Begin(TDbGate::Work work, Operation& op, std::string& why, const Turn& turn);
    bool Begin(TDbGate::Work work, Operation& op, std::string& why);
    // Runs one statement in a transaction of its own and hands the positioned statement to
    // readRows; commits at the end, rolls back and rethrows on failure. Attaches first when
    // the attachment is not open.
    void RunStatement(Operation& op, const std::string& sql,
                      const std::function<void(FbStatement&)>& readRows,
                      const std::vector<FbValue>& params = {});
    // Runs body in one transaction of its own: commits when it returns, rolls back and
    // rethrows when it throws. Attaches first when the attachment is not open.
    void RunTransaction(Operation& op,
                        const std::function<void(FbConnection&, FbTransaction&)>& body);
    // Tells the outage log how an operation ended, and forgets an attachment that a failure
    // lost (or that timed out), so that the next use attaches anew.
    void NoteSuccess();
    void NoteFailure(Operation& op, const std::exception& error);
    // Lets go of an attachment without asking the database: dropped, or once the stop is
    // out of time abandoned (FbConnection::Abandon).
    static void LetGo(FbConnection& link, const TDbWatchdog* watchdog);
    // Compiles a statement made at every passage: kept with a pooled attachment, so that it
    // is compiled again only on an attachment that is new or replaced; an attachment of a
    // terminal's own compiles it at each use and holds nothing in the engine while idle.
    void PrepareCall(FbStatement& statement, const std::string& sql) const;
    // The name that attaches: the path, or "server/port:path".
    std::string DatabaseName() const;
    // The reason of a failure, for the log: a timeout says so.
    std::string Describe(const Operation& op, const std::exception& error) const;

    // Serialises this core's operations: connect, disconnect, the passage call, the
    // planned-event fetch and the global reads, and with them every use of FDbLink and
    // passages_ by those operations. Taken before the gate or the pool.
    std::mutex FMutextDB;

private:
    // Runs a batch (none: own alone) in one transaction on one attachment, again after a
    // failure within the budget, and sets every outcome.
    void LeadBatch(PassageBatches* batches, PassageBatch* batch, BatchEntry& own);
    // One passage of a batch under its own savepoint (none when alone: the transaction holds
    // nothing else yet); throws when the transaction is lost.
    void RunInBatch(Operation& op, FbTransaction& transaction, BatchEntry& entry, bool keys,
                    bool alone);
    // Whether the database keeps passage keys; says once when it does not.
    bool KeysAvailable(Operation& op, FbTransaction& transaction);
    // After a commit whose answer was lost: the passages that ran in it are looked up by
    // their keys, and either done (with the answer committed) or run again.
    void ResolveUnknown(Operation& op, std::vector<BatchEntry*>& entries, bool keys,
                        const std::exception& error);
    // A passage whose key is there already committed earlier: true, with its answer.
    bool FoundCommitted(Operation& op, FbTransaction& transaction, BatchEntry& entry);
    bool ConnectToDatabase();
    bool DisconnectFromDatabase();
    FbLogin Login(const Operation* op) const;
    // Opens the operation's attachment when it is not open; throws when the core is not
    // switched on at all.
    void EnsureAttached(Operation& op);

    const tFDbConnectionsParams& ADbConnectionsParams;
    std::int32_t AMaxWriteAtemptCount;
    // This core's number in the process, and its passages so far (under FMutextDB): a
    // passage's key.
    const std::int64_t serial_ = ++serials_;
    std::int64_t passages_ = 0;
    std::atomic<bool> keysMissingTold_{false};
    std::atomic<bool> FDbConnected{false};
    // Switched on with a database named; an empty path names none and never attaches.
    std::atomic<bool> attachWanted_{false};
    // This core's own attachment; unused with a pool.
    const std::unique_ptr<FbConnection> FDbLink;
    TcpOnLog FOnLog;
    TDbShared shared_;
    std::function<bool()> FAbandoned;
    static inline std::atomic<std::uint64_t> reconnects_{0};
    static inline std::atomic<std::int64_t> serials_{0};
};

// The device list that the catalogue is loaded into (the main window's list, a table model
// in the application).
class TDeviceListTarget {
public:
    virtual ~TDeviceListTarget() = default;
    virtual void Clear() = 0;             // remove every row
    virtual int ColumnCount() const = 0;  // the list's columns (9 in the window)
    virtual void AddRow(const std::string& caption, const std::vector<std::string>& subItems) = 0;
};

// The device catalogue as read, before it reaches a list: a row's caption and sub-items.
struct TCatalogue {
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;
    bool ok = false;
    std::string error;  // why the read failed
};

// A core for work on all devices at once: the device catalogue and the check for planned
// events. Its operations run on the database workers, one at a time. A failing operation
// answers false and reports through OnOutage once when it starts failing ("<operation> ::
// Exception: <text>", red) and once when it works again ("<operation> :: OK", green).
class TDBGlobalCore : public TDBcore {
public:
    using TDBcore::TDBcore;
    ~TDBGlobalCore() override = default;

    // Its own sink, apart from OnLog, so that an owner can show the outages alone. Set it
    // before the core is used.
    TcpOnLog OnOutage;

    // Sub-item positions of the catalogue values in a list row.
    std::uint16_t posPripojit = 0;
    std::uint16_t posID = 0;
    std::uint16_t posOdstaveno = 0;
    std::uint16_t posType = 0;
    std::uint16_t posConnected = 0;

    // Replaces the list's rows by the device catalogue, ordered by device id: ReadCatalogue
    // and FillList in one, on the calling thread.
    bool Peripheral_Load(TDeviceListTarget& AListWP);
    // Reads the catalogue for a list of columnCount columns; any thread.
    TCatalogue ReadCatalogue(int columnCount);
    // Replaces the list's rows by what was read (the rows read before a failure too), and
    // tells the outcome of the whole load. False when the read failed or the list refused a
    // row.
    bool FillList(const TCatalogue& catalogue, TDeviceListTarget& AListWP);
    // Appends the ids of the devices that have planned events waiting; any thread.
    bool CheckPlanUdalosti(std::vector<std::string>& AStringListOfDevice);
    // Deletes the passage keys older than a day, at most once an hour (the first call
    // included); any thread. How many, or nothing when it was not due or failed (logged).
    std::optional<std::uint64_t> PurgePassageKeysWhenDue();

private:
    // Tells the sink about a change between working and failing, never twice the same.
    void NoteOutcome(bool& failing, const char* operation, const std::exception* error);

    // Guards the two flags, set by whichever thread ran the operation.
    std::mutex outcomeMutex_;
    bool catalogueFailing_ = false;
    bool checkFailing_ = false;
    // When the next purge of passage keys is due (steady-clock ticks; 0: at once).
    std::atomic<std::int64_t> nextPurge_{0};
};
