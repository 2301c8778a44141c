// Everything the server knows and does for one terminal connection, with its planned-event
// countdown, its display bindings and a small load-statistics recorder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/UDatabaseCore.h"
#include "net/TcpServer.h"
#include "protocol/UCommunicationProtocol.h"
#include "server/TerminalDisplay.h"

class TClientCore;
class TzrTCPServer;

using TccOnMsgReceived =
    std::function<void(TClientCore* Sender, const std::string& AMessage, const std::string& ACMD,
                       std::uint16_t IDperiferie, net::Context* AContext)>;
using TccOnMsgSent = TccOnMsgReceived;
using TccOnIDreceive =
    std::function<void(TClientCore* Sender, std::uint16_t AIDperiferie, net::Context* AContext)>;
using TccOnException =
    std::function<void(net::Context* AContext, const std::exception& AException)>;
using TccOnCountTimerExecute =
    std::function<void(void* Sender, std::uint16_t AIDperiferie, net::Context* AContext)>;

// A countdown in server ticks. It has no clock: the server tick counts it down, on the main
// thread only.
class TzrClientCoreCountTimer {
public:
    explicit TzrClientCoreCountTimer(TClientCore* AOwner);

    std::uint16_t TimeoutInterval() const { return FTimeoutInterval; }
    void SetTimeoutInterval(std::uint16_t Value);  // restarts the countdown
    std::int32_t Count() const { return FCount; }
    void SetCount(std::int32_t Value);  // 0 or less runs the expiry action and reloads
    void Restart() { FCount = FTimeoutInterval; }
    void DecCount() {
        if (CountDown()) Expire();
    }
    // DecCount in two halves, so that the tick can count down under the context-list lock
    // and run the expiry action after it: true when the countdown has run out.
    bool CountDown() { return --FCount <= 0; }
    // Runs the expiry action and reloads; when the action throws, the count stays run out
    // and the next tick tries again.
    void Expire();
    // Set from the connection thread, read by the tick: one flag, no lock.
    bool Enable() const { return FEnable.load(); }
    void SetEnable(bool v) { FEnable.store(v); }

    TccOnCountTimerExecute OnCountTimerExecute;

private:
    void DoTimerExecute();

    TClientCore* const FOwnerClientCore;
    std::int32_t FCount = 0;
    std::uint16_t FTimeoutInterval = 0;
    std::atomic<bool> FEnable{false};
};

// Counts events per interval and keeps one "date time,count" line per interval.
class TzrFileChart {
public:
    TzrFileChart();
    void Add();
    void AddToSerieSomethnig();
    void SaveToFile(const std::string& FileName) const;  // appends; throws on failure

    std::uint16_t CountPerSec() const { return FPerSec; }
    void SetCountPerSec(std::uint16_t v) { FPerSec = v; }
    const std::vector<std::string>& Lines() const { return slistXY; }
    // The millisecond tick source (wraps after 49.7 days); tests replace it.
    std::function<std::uint32_t()> TickCount;

private:
    void Record(std::int32_t value);

    std::vector<std::string> slistXY;
    std::uint16_t FPerSec = 1;
    std::uint32_t FLastTick = 0;
    std::uint32_t FActTick = 0;
    std::int32_t FCountValue = 0;
};

// A client core's visuals: what it tells about its terminal (its state, info and address
// texts, its log lines) goes as events to the display bound to it, which shows them. Calls
// come from the connection thread, database workers and the main thread.
class TzrClientCoreVisuals {
public:
    TzrClientCoreVisuals() = default;

    void LocalLog(const std::string& Lmsg, TColor Lcolor);
    // True when the display took the text; false when disabled, unbound or not shown.
    // A field the display cannot hold throws std::out_of_range.
    bool SetStavInList(const std::string& AText);
    bool SetInfoInList(const std::string& AText);
    bool SetIPInList(const std::string& AText);

    // Binds the display (nullptr unbinds it).
    void SetDisplay(std::shared_ptr<TerminalDisplay> display);
    std::shared_ptr<TerminalDisplay> Display() const;
    bool Enable() const { return FEnable.load(); }
    void SetEnable(bool v) { FEnable.store(v); }
    TzrFileChart* FileChartStatistic = nullptr;  // not owned; nothing in the system sets one

private:
    bool Report(TerminalField field, const std::string& text);

    // Guards the binding, written by whichever thread binds it.
    mutable std::mutex mutex_;
    std::shared_ptr<TerminalDisplay> display_;
    std::atomic<bool> FEnable{true};
};

class TClientCore : public net::ContextData {
public:
    TClientCore(TzrTCPServer* AOwner, net::Context* AContext,
                const tFDbConnectionsParams* fDbConnectionsParams);
    ~TClientCore() override;

    // Pins keep a client core alive while the tick or a window command uses it outside the
    // context-list lock; the disconnect handler waits for the last pin before it takes the
    // core down.
    void Pin();
    void Unpin();
    void WaitUnpinned();

    void ContextConnect(net::Context& AContext);
    // One step: waits for a frame and handles it. True when it handled one.
    bool ContextExecute(net::Context& AContext);
    void ContextDisconnect(net::Context& AContext);

    void CallPrechod(net::Context& AContext);
    // The closing "SD" passage. With several nodes it deletes the claim in its transaction:
    // true when, afterwards, no claim of this link is left to release. written tells whether
    // the passage was journaled.
    bool CallPrechod_abstractDisconnect(bool& written);
    void CallPlanovaneUdalosti();
    // CallPlanovaneUdalosti on a database worker, the main thread's way to start it: at most
    // one at a time for this terminal, and only when events wait for it.
    void RequestPlanovaneUdalosti();

    std::uint16_t IDperiferie() const { return FIDperiferie.load(); }
    void SetIDperiferie(std::uint16_t Value);  // once only, never 0
    bool IDprirazeno() const { return FIDprirazeno.load(); }
    net::Context* Context() const { return FContext; }
    int CountMsgReceived() const { return CPcore ? CPcore->CountMsgReceived() : -1; }
    int CountNotExecutedSQL() const { return FCountNotExecutedSQL.load(); }

    bool ClientAutoHandleMsgToDB() const { return FClientAutoHandleMsgToDB.load(); }
    void SetClientAutoHandleMsgToDB(bool v) { FClientAutoHandleMsgToDB.store(v); }
    int Echo_PocetPokusu() const { return FReadTimeoutCountInterval.load(); }
    void SetEcho_PocetPokusu(int v) { FReadTimeoutCountInterval.store(v); }
    int Echo_Timeout() const { return FReadTimeoutInterval.load(); }
    void SetEcho_Timeout(int v) { FReadTimeoutInterval.store(v); }
    bool CallPlanovneUdalosti_MamTamZaznam() const {
        return FCallPlanovneUdalosti_MamTamZaznam.load();
    }
    void SetCallPlanovneUdalosti_MamTamZaznam(bool v) { FCallPlanovneUdalosti_MamTamZaznam = v; }
    bool LogDatabaseCore() const { return FLogDatabaseCore.load(); }
    void SetLogDatabaseCore(bool v) { FLogDatabaseCore.store(v); }
    bool LogCommunicationProtocol() const { return FLogCommunicationProtocol.load(); }
    void SetLogCommunicationProtocol(bool v) { FLogCommunicationProtocol.store(v); }
    bool LogClientCore() const { return FLogSelf.load(); }
    void SetLogClientCore(bool v) { FLogSelf.store(v); }
    bool LogTimer() const { return FLogTimer.load(); }
    void SetLogTimer(bool v) { FLogTimer.store(v); }
    bool EventsEnable() const { return FEventsEnable.load(); }
    void SetEventsEnable(bool v) { FEventsEnable.store(v); }
    TzrClientCoreVisuals& Visuals() { return *FVisuals; }
    TzrClientCoreCountTimer& CountTimer() { return *FCountTimer; }

    TccOnMsgReceived OnMsgReceived;
    TccOnMsgSent OnMsgSent;
    TccOnException OnException;
    TccOnIDreceive OnIDreceive;

    std::unique_ptr<TDBcore> DBcore;
    std::unique_ptr<TCommunicationProtocol> CPcore;
    TCommunicationProtocolDataPtr LastPacket;

    // Sends "EE" and waits up to wait for any frame from the terminal: true when one came.
    // Any thread but the connection's own, which reads the answer.
    bool ProbeEcho(std::chrono::milliseconds wait);
    // Another node serves this identifier now: the link ends without its closing passage
    // and without deleting the other node's claim.
    void MarkClaimLost() { claimLost_ = true; }
    // The link's end has begun: nothing more is relayed on it.
    bool Closing() {
        std::lock_guard l(endMutex_);
        return closing_;
    }

    // The server ends the link or asks the terminal to go: the terminal gets "SD" with the
    // server's identifier, nothing more is relayed and, with thenClose, its link ends.
    // A passage already under way is finished and answered first: the "SD" then follows
    // the answer from the thread that made the passage. Any thread but the connection's
    // own.
    void DemandDisconnect(bool thenClose);
    // Ends the link now unless a passage is under way, which is answered first and then
    // ends it (after its owed "SD"). Any thread but the connection's own.
    void EndLink();
    // A passage (or a planned-event fetch) is under way whose answer the end of the link
    // waits for.
    bool AnswerOwed();

    // Writes one line of this client core to its device window and the device log.
    void Log(const std::string& text, TColor color);
    // The database core is there and was switched on: its next operation attaches when the
    // attachment is missing, after an outage as after a lost attachment.
    bool DbConnected() const { return DBcore && DBcore->Activated(); }

private:
    void ReadTimedOut();
    void ResetEcho();
    void CPcoreMsgReceived(const TCommunicationProtocolDataPtr& Adata);
    void CPcoreMsgSent(const TCommunicationProtocolDataPtr& Adata);
    void CPcoreException(const std::exception& AException);
    void CoreLog(void* Sender, const std::string& text, TColor color);
    void DoIDReceive();
    void HandleDBAnswer(const std::string& APrefix, std::int32_t AIdDevice, const std::string& ACmd,
                        const std::string& AData, const std::string& AStav, net::Context& AContext);
    void Send(const std::string& data, const std::string& cmd);
    // Switches the database core on at the terminal's registration: a connection that never
    // says who it is costs no attachment.
    void ActivateDatabase();
    void ReportUndelivered(const TMsgDataClass& item, const std::string& reason);
    // Why a registration was refused: the identifier is held, or the claim could not be
    // made (database, lease).
    enum class Refusal { None, Duplicate, Unavailable };
    // The registry entry and, with several nodes, the claim in the database.
    Refusal Register(std::uint16_t id);
    // With several nodes: false while this node's lease does not let it relay.
    bool ClusterMayRelay() const;
    // With several nodes, the fence of this link's claim; nullopt for a single server.
    std::optional<TClaimFence> Fence() const;
    // A fenced operation was refused: the outage answer, and for a claim that another node
    // holds now, the end of the link once the operation under way is over.
    void FenceRefused(TDbOutcome outcome, const char* what);
    // Around a passage or a fetch that answers the terminal: false when the link is ending
    // (nothing is relayed then). Leaving sends what the end of the link owes.
    bool EnterPassage();
    void LeavePassage();
    // Sends "SD" with the server's identifier within the main thread's bound; a failure is
    // logged.
    void SendDisconnectDemand();
    void ReportNotRelayed(const TCommunicationProtocolData& frame);

    // Set once at construction: the main thread reads it while the connection thread runs.
    net::Context* const FContext;
    TzrTCPServer* const FOwner;
    std::unique_ptr<TzrClientCoreCountTimer> FCountTimer;
    std::unique_ptr<TzrClientCoreVisuals> FVisuals;
    std::atomic<std::uint16_t> FIDperiferie{0};
    std::atomic<bool> FIDprirazeno{false};
    std::atomic<bool> FEventsEnable{true};
    std::atomic<bool> FClientAutoHandleMsgToDB{true};
    std::atomic<bool> FLogDatabaseCore{true};
    std::atomic<bool> FLogCommunicationProtocol{true};
    std::atomic<bool> FLogTimer{false};
    std::atomic<bool> FLogSelf{true};
    // The fetched events, during a fetch (under the database core's mutex: one at a time).
    std::vector<std::unique_ptr<TMsgDataClass>> FlstObjOfMsg;
    std::atomic<int> FReadTimeoutInterval{5000};
    int FReadTimeoutCount = 3;  // connection thread only
    std::atomic<int> FReadTimeoutCountInterval{3};
    bool FUzSePosilaloEchoEE = false;  // connection thread only
    // Set by the tick (main thread), cleared by the fetch that served it (a worker).
    std::atomic<bool> FCallPlanovneUdalosti_MamTamZaznam{false};
    std::atomic<bool> fetchQueued_{false};  // a fetch is queued or running
    std::atomic<int> FCountNotExecutedSQL{0};
    bool databaseActivated_ = false;  // connection thread only
    // Steady-clock nanoseconds of the last frame read (connection thread writes, a probe reads).
    std::atomic<std::int64_t> lastFrameAt_{0};
    std::atomic<bool> claimLost_{false};
    // The epoch of this link's claim (several nodes); set by the registration.
    std::atomic<std::int64_t> claimEpoch_{0};
    // Guards the end of the link against the passages under way: busy_ counts the passages
    // and fetches that will answer the terminal, closing_ stops new ones, and what the end
    // owes them (the "SD", the close) is sent by the last one to leave.
    std::mutex endMutex_;
    int busy_ = 0;
    bool closing_ = false;
    bool sdOwed_ = false;
    bool closeOwed_ = false;
    std::mutex pinMutex_;  // guards pins_
    std::condition_variable unpinned_;
    int pins_ = 0;
};

// A pin on a client core for as long as this object lives (see TClientCore::Pin).
class PinnedCore {
public:
    explicit PinnedCore(TClientCore& core) : core_(&core) { core.Pin(); }
    ~PinnedCore() { Release(); }
    PinnedCore(PinnedCore&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
    PinnedCore& operator=(PinnedCore&&) = delete;
    PinnedCore(const PinnedCore&) = delete;
    PinnedCore& operator=(const PinnedCore&) = delete;
    TClientCore* operator->() const { return core_; }
    TClientCore& operator*() const { return *core_; }
    void Release() {
        if (core_) std::exchange(core_, nullptr)->Unpin();
    }

private:
    TClientCore* core_;
};
