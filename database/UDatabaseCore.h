// Database access of the server: connection settings, the passage record, planned events,
// the per-connection database core and the global core for catalogue and event checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "database/FbAccess.h"
#include "database/TDbGate.h"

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

// One database connection used one operation at a time. Between operations it holds only
// the attachment: every operation starts its own transaction and statement and ends both,
// which keeps an idle core small.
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
    void SetGate(TDbGate* gate) { gate_ = gate; }
    // Asked while a connect waits at the gate: true gives up the wait (the terminal has gone).
    void SetConnectAbandoned(std::function<bool()> abandoned) {
        FConnectAbandoned = std::move(abandoned);
    }

    std::int32_t MaxPocetPokusuJednohoDotazu() const { return AMaxWriteAtemptCount; }
    void SetMaxPocetPokusuJednohoDotazu(std::int32_t value) { AMaxWriteAtemptCount = value; }

    // Calls f_prechod with the record's identifier, command and data. True when the call
    // completed, with a row (values copied back) or without (IdDevice -1, cmd and data
    // empty); false when it failed for good after the retry budget.
    bool Prechod_Query(TMsgData& aMsg);

    // Replaces the list by the planned events of one device. True on success.
    bool PlanUdalosti_Query(std::int32_t AIDperiferie,
                            std::vector<std::unique_ptr<TMsgDataClass>>& aLstOfMsg);

    void Log(const std::string& AMsg, std::uint32_t AColor);

    // Reads one row of the system table: true when the database answers. Any thread; does
    // not pass the gate (a health check must see the database, not the queue).
    bool Ping();

    // Attachments opened anew after a lost one, by every core of the process.
    static std::uint64_t ReconnectCount() { return reconnects_.load(); }

protected:
    // Runs one statement in a transaction of its own and hands the positioned statement to
    // readRows; commits at the end, rolls back and rethrows on failure. Reattaches first when
    // the attachment was lost. Takes no lock: the caller decides.
    void RunStatement(const std::string& sql, const std::function<void(FbStatement&)>& readRows);
    // Takes a slot at the gate for one operation into pass. False, with the reason in why,
    // when the operation may not run; always true without a gate.
    bool Admit(TDbGate::Work work, TDbGate::Pass& pass, std::string& why);

private:
    bool ConnectToDatabase();
    bool DisconnectFromDatabase();
    std::string DatabaseName() const;
    FbLogin Login() const;
    // Opens the attachment anew when a failure lost it; throws when not connected at all.
    void EnsureAttached();
    // Forgets the attachment when error says it is gone, so the next use reattaches.
    void NoteFailure(const std::exception& error);

    const tFDbConnectionsParams& ADbConnectionsParams;
    std::int32_t AMaxWriteAtemptCount;
    std::int32_t AWriteAtemptCount = 0;
    std::atomic<bool> FDbConnected{false};
    // Switched on with a database named; an empty path names none and never attaches.
    std::atomic<bool> attachWanted_{false};
    std::unique_ptr<FbConnection> FDbLink;
    // Serialises connect, disconnect, the passage call and the planned-event fetch, and with
    // them every use of FDbLink and AWriteAtemptCount by those operations.
    std::mutex FMutextDB;
    TcpOnLog FOnLog;
    TDbGate* gate_ = nullptr;
    std::function<bool()> FConnectAbandoned;
    static inline std::atomic<std::uint64_t> reconnects_{0};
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

// A core for work on all devices at once: the device catalogue and the check for planned
// events. The server's and the data module's cores are used by the main thread only (checked),
// so its two operations take no lock. A failing
// operation answers false and reports through OnOutage once when it starts failing ("<operation> ::
// Exception: <text>", red) and once when it works again ("<operation> :: OK", green).
class TDBGlobalCore : public TDBcore {
public:
    using TDBcore::TDBcore;
    ~TDBGlobalCore() override = default;

    // Its own sink, apart from OnLog, so that an owner can show the outages alone.
    TcpOnLog OnOutage;
    // false for a core that its owner serialises by a lock of its own on other threads.
    bool ConfinedToMainThread = true;

    // Sub-item positions of the catalogue values in a list row.
    std::uint16_t posPripojit = 0;
    std::uint16_t posID = 0;
    std::uint16_t posOdstaveno = 0;
    std::uint16_t posType = 0;
    std::uint16_t posConnected = 0;

    // Replaces the list's rows by the device catalogue, ordered by device id.
    bool Peripheral_Load(TDeviceListTarget& AListWP);
    // Appends the ids of the devices that have planned events waiting.
    bool CheckPlanUdalosti(std::vector<std::string>& AStringListOfDevice);

private:
    // Tells the sink about a change between working and failing, never twice the same.
    void NoteOutcome(bool& failing, const char* operation, const std::exception* error);

    bool catalogueFailing_ = false;
    bool checkFailing_ = false;
};
