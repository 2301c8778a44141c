// The terminal server: listening, one client core per connection, the device registry, the
// server log and the one-second tick that delivers planned events.
#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/BufferedLogFile.h"
#include "common/CrashLogs.h"
#include "common/LogDeadline.h"
#include "database/PassageBatches.h"
#include "database/TDbWorkers.h"
#include "database/UDatabaseCore.h"
#include "net/TcpServer.h"
#include "protocol/LogTypes.h"
#include "server/ServerStats.h"
#include "server/TClusterNode.h"
#include "server/TzrDeviceBox.h"
#include "server/UClientCore.h"

using TccOnClientConnect = std::function<void(TzrTCPServer* Sender, net::Context* AContext)>;
using TccOnClientDisconnect = TccOnClientConnect;

class TzrTCPServer {
public:
    static constexpr std::size_t kServerLogBatch = 1250;  // the 1251st line writes the batch
    // ... and no line waits longer than this for its batch, however quiet the site.
    static constexpr std::chrono::milliseconds kServerLogDeadline{1000};
    // A refused stop logs one line per connection up to this many connections; above, one
    // line with the totals, so that thousands of terminals do not flood the log.
    static constexpr std::size_t kStopCheckLines = 5;

    // logFolder holds "server_log.txt" and "device_log.txt" (with its trailing '/').
    // Construct on the main thread: the tick timer lives there. Throws when a log file
    // can neither be opened nor created.
    explicit TzrTCPServer(const std::string& logFolder);
    ~TzrTCPServer();
    TzrTCPServer(const TzrTCPServer&) = delete;
    TzrTCPServer& operator=(const TzrTCPServer&) = delete;

    void CreateGlobalDB();
    // Sends one frame with the server's identifier through the connection's client core.
    // contextId 0 means no context; a connection that is gone throws.
    void SendMsg(std::uint64_t contextId, const std::string& AMsg, const std::string& ACMD);
    // Binds the connection's client core to the display that shows its terminal. Returns
    // false when the connection has gone.
    bool SetDisplayInClientCore(std::uint64_t contextId, std::shared_ptr<TerminalDisplay> display);
    // Runs f on the client core of a live connection, under the context-list lock; false
    // when it has gone. The window's per-device switches use it.
    bool WithClientCore(std::uint64_t contextId, const std::function<void(TClientCore&)>& f);
    void StopServerHard();
    void StopListening();
    void SendDemandToDisconnectClients();
    void TimerServerExecute();

    bool Active() const;
    void SetActive(bool value);
    bool ServerOnline() const;
    // Wide: MaxConnections 0 sets no limit, and a count that wrapped to 0 would stop the tick.
    std::size_t CountConnection() const;
    bool TickTimerActive() const { return FTimer->isActive(); }
    // Identifiers the tick holds; empty between ticks.
    std::size_t PlannedListSize() const { return FlocalSL.size(); }
    // The tick's check for planned events is out at a database worker (main thread).
    bool TickCheckRunning() const { return tickCheckRunning_; }

    std::vector<net::Binding>& Bindings() { return FServer->Bindings(); }
    std::vector<std::uint16_t> BoundPorts() const { return FServer->BoundPorts(); }
    std::uint16_t DefaultPort() const { return FServer->DefaultPort(); }
    void SetDefaultPort(std::uint16_t p) { FServer->SetDefaultPort(p); }
    net::TcpServer& TcpServer() { return *FServer; }
    TzrDeviceBox& zrDeviceBox() { return *FzrDeviceBox; }
    tFDbConnectionsParams& DBparams() { return *FdbCParams; }
    // Admission of every database operation of the process (client cores and the global
    // core) while each terminal has an attachment of its own; its limit is the setting of
    // the same name.
    TDbGate& DbGate() { return *dbGate_; }
    static constexpr int kDefaultDbOperations = 8;
    // 0: each terminal has an attachment of its own. N >= 1: N attachments shared by every
    // terminal and the server's own reads, which are then the gate. Set before the global
    // core and the first connection; not changed while they live.
    void SetAttachments(int n);
    int Attachments() const { return dbPool_ ? dbPool_->Size() : 0; }
    TDbPool* DbPool() { return dbPool_.get(); }
    // None: every passage commits alone. With a pool, a window: passages that arrive while
    // a commit runs share the next one, which also waits that long for more (0: not at
    // all). Set after SetAttachments, with the same rules.
    void SetGroupCommit(std::optional<std::chrono::milliseconds> window);
    PassageBatches* Batches() { return batches_.get(); }
    // Bounds what one failed commit takes with it, and how many rows one transaction locks.
    static constexpr std::size_t kMostPassagesPerBatch = 64;
    // What every database core of the server shares (gate or pool, watchdog, outage log).
    TDbShared DbShared();
    TDbWorkers& DbWorkers() { return *dbWorkers_; }
    TDbWatchdog& DbWatchdog() { return *dbWatchdog_; }
    TDbOutage& DbOutage() { return *dbOutage_; }
    // How long the database operations of the last seconds took (the health check's measure).
    TDbWaits& DbWaits() { return *dbWaits_; }
    static constexpr int kDbWorkerThreads = 4;

    // Settings copied into each new client core. Atomic, because the window may change one
    // while a connection thread copies them.
    std::atomic<std::int32_t> IDServruPeriferie{10};
    std::atomic<std::int32_t> EchoTimeout{15000};
    std::atomic<std::int32_t> EchoPokusuDoOdpojeni{2};
    std::atomic<std::int32_t> CountTimerInterval{5};
    std::atomic<bool> AutoHandleMsgToDB{true};
    std::atomic<bool> ClientCoreEnableEvents{true};
    std::atomic<bool> LogClientCore{false};
    std::atomic<bool> LogDatabaseCore{false};
    std::atomic<bool> LogzrServer{false};  // kept for the settings file; our lines always go out
    std::atomic<bool> LogCommunicationProtocol{false};
    std::atomic<bool> LogCountTimer{false};
    // Writes the tick statistics line (see TickStatsEvery); off unless the settings say so.
    std::atomic<bool> LogTickStatistics{false};
    std::vector<std::string> IgnoredExceptionList;
    // false: neither the client cores nor the global core open a database connection, so a
    // server without a database never reaches out to one (its tests run it so).
    std::atomic<bool> AttachDatabase{true};
    // How long a write to a terminal that does not read may take in the connection's own
    // thread, and in the main thread, which serves every terminal (ms). A write that runs
    // out of time ends its link.
    std::atomic<int> WriteTimeout{30000};
    std::atomic<int> MainThreadWriteTimeout{200};
    // The most connections at once, and the most that have not yet registered; more are
    // refused at accept time with a log line. 0 sets no limit.
    std::atomic<int> MaxConnections{10000};
    // Frames kept per terminal for its frame trace; 0 keeps none and costs nothing. Read
    // when a connection is accepted.
    std::atomic<int> FrameTraceDepth{0};
    // The registered terminals' frame traces, by identifier.
    FrameTraceBook& FrameTraces() { return frameTraces_; }
    // What all the traces may hold together (bytes), shared out among them.
    FrameTraceBudget& TraceBudget() { return *traceBudget_; }
    static constexpr std::size_t kDefaultTraceBytes = 64u << 20;
    std::atomic<int> MaxUnregistered{5000};

    TcpOnLog OnLog;
    TccOnMsgReceived OnMsgReceive;
    TccOnMsgSent OnMsgSent;
    TccOnIDreceive OnIdReceived;
    TccOnClientConnect OnConnectedContext;
    TccOnClientDisconnect OnDisconnectedContext;
    TccOnException OnException;
    TccOnCountTimerExecute OnCountTimerExecute;
    // The user interface's error box for a start without bindings; none when headless.
    std::function<void(const std::string&)> OnErrorBox;
    // Whatever escapes the tick: the application's handler of unhandled exceptions, with
    // kTickTimerPath as the component.
    std::function<void(const std::string& component, const std::exception&)> OnTickException;
    // A line for the error log that is no exception: a planned event that was fetched but
    // could not be delivered. Any thread.
    std::function<void(const std::string& component, const std::string& text)> OnErrorLine;
    // A log file stopped being written, or is written again (it is on standard error
    // already). Called under a log lock: the handler must not log through this server.
    std::function<void(const std::string& text)> OnLogFileTrouble;
    void ReportError(const std::string& component, const std::string& text);
    // The red lines of a tick's work on one terminal that failed; any thread.
    void ReportTickFailure(const std::exception& e);
    // +1 when a terminal registers, -1 when a registered one goes.
    void NoteRegistration(int delta) { countRegistered_ += delta; }
    // The server's end has begun (StopListening); any thread.
    bool Stopping() const { return stopping_.load(); }
    // A registered terminal's link ended during the server's end and its closing passage was
    // not journaled; the end's log line counts them. Any thread.
    void NoteClosingNotWritten() { ++closingsNotWritten_; }
    // The tick timer's place among the program's components: owned by the server, which the
    // data module owns. The window's own LED timer is ">TimerServer>frmMain".
    static constexpr const char* kTickTimerPath = ">FTimer>zrServer>DMnonVisual";
    // Duration of the last timer-driven tick. Every TickStatsEvery ticks, while
    // LogTickStatistics is on, the server logs the mean and the longest tick with the
    // number of connections.
    std::chrono::microseconds LastTickDuration() const { return FLastTick.load(); }
    int TickStatsEvery = 60;
    // How long the server's end, counted from StopListening, may wait for the terminals'
    // closing passages. When it runs out, the passages still waiting are not made, and the
    // server logs how many.
    std::atomic<int> ShutdownBudgetMs{25000};
    // Counters for monitoring; thread-safe.
    TServerStats& Stats() { return stats_; }

    // A registration whose identifier another link holds probes that link with "EE" and,
    // when no frame comes back within kProbeWait, drops it and takes the identifier over
    // (here or, through the database, on the node that holds it). Off: refused as ever.
    std::atomic<bool> TakeOverStale{false};
    static constexpr std::chrono::milliseconds kProbeWait{3000};
    static constexpr std::chrono::milliseconds kPeerProbeWait{5000};
    // Makes this server a node of several on one database and starts its heartbeat; an empty
    // node name leaves it a single server. Main thread, before listening, once.
    void SetCluster(const TClusterSettings& settings);
    // The node, or nullptr for a single server.
    TClusterNode* Cluster() const { return cluster_.get(); }
    // The node's name is held by another live process, so this one must not run as it
    // (text: the log line that says so). Main thread; set before SetCluster.
    std::function<void(const std::string& text)> OnClusterRefused;
    // Ends every registered link with "SD" (a passage under way is answered first): the
    // node cannot serve them now. Answers how many. Any thread.
    int SendAwayRegistered();
    enum class ProbeOutcome { NoLink, Answered, Dropped };
    // Probes the registered link of the identifier (other than except) with "EE": Answered
    // when a frame came back within kProbeWait; otherwise the link is dropped, with its
    // closing passage, and Dropped comes once the identifier is free again. Any thread but
    // the main one.
    ProbeOutcome ProbeHolder(std::uint16_t id, const net::Context* except);
    // Runs after every timer-driven tick (main thread): the service's watchdog is fed here.
    std::function<void()> OnTickDone;
    // Writes the buffered lines of the server and device logs and opens both files afresh
    // under their names, so that a rotated file is let go. Any thread.
    void ReopenLogs();

    void Log(const std::string& AText, TColor AColor);
    // A line of the audit trail (the admin interface's logins, logouts and commands): written
    // to the file at once with whatever waits before it. Any thread.
    void LogNow(const std::string& AText, TColor AColor);
    // A line of the program's own (not the server's) for the server log file alone: its
    // owner shows it elsewhere already. Any thread.
    void LogToFile(const std::string& AText);

private:
    // Ends every connection within ShutdownBudgetMs (see above).
    void FinishConnections();
    // Waits until no passage under way owes its terminal an answer, at most until deadline.
    bool WaitForOwedAnswers(std::chrono::steady_clock::time_point deadline);
    void SetDefaults();
    void AddToServerLog(const std::string& AText);
    bool StartServer();
    bool StopServer();
    bool CanStopServer();
    void LogStopCheckFailure(const std::string& what);
    bool CheckBindings();
    void ServerConnect(net::Context& AContext);
    void ServerExecute(net::Context& AContext);
    void ServerDisconnect(net::Context& AContext);
    void ServerException(net::Context* AContext, const std::exception& AException);
    void SetupClientCore(TClientCore& core);
    void SwitchTimer(bool on);
    bool AcceptConnection(const std::string& ip, std::uint16_t port);
    void ReportLogTrouble(const std::string& text);
    void RecordTick(std::chrono::microseconds duration);
    // A stalled gate that let waiters in beyond its limit is told in the log once per tick (main
    // thread).
    void ReportGateStalls();
    // The second half of a tick, when its check for planned events has come back: marks,
    // countdowns and the fetches of the due terminals (main thread).
    void WalkAfterCheck(const std::vector<std::string>& planned);

    // Closes the links of registered identifiers that are not in kept (taken over by another
    // node while this one's lease had run out), without their closing passages.
    int CloseLinksNotIn(const std::set<std::int32_t>& kept);

    // First, so that they outlive every database core of the connections and the global one.
    std::unique_ptr<TDbWatchdog> dbWatchdog_;
    std::unique_ptr<TDbOutage> dbOutage_;
    std::unique_ptr<TDbWaits> dbWaits_;
    std::unique_ptr<TDbGate> dbGate_;
    std::unique_ptr<TDbPool> dbPool_;
    std::unique_ptr<PassageBatches> batches_;  // group commit, with a pool only
    std::unique_ptr<net::TcpServer> FServer;
    std::unique_ptr<tFDbConnectionsParams> FdbCParams;
    std::unique_ptr<QTimer> FTimer;
    // The component's lock: the server log buffer and file (written from the log's deadline
    // thread too), and the connection count together with switching the tick timer. It comes
    // before the deadline's own lock (LogDeadline::Waiting is called under it).
    mutable std::mutex FCriticalSection;
    // Its operations run on the database workers; created and destroyed on the main thread.
    std::unique_ptr<TDBGlobalCore> FDBglobal;
    // Last, so that they go first: their jobs use the cores above and below.
    std::unique_ptr<TDbWorkers> dbWorkers_;
    std::unique_ptr<TzrDeviceBox> FzrDeviceBox;
    // Stopped first and destroyed after the workers, whose jobs it posts.
    std::unique_ptr<TClusterNode> cluster_;
    std::size_t FCountConnection = 0;
    std::atomic<int> countRegistered_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> closingsNotWritten_{0};
    // Refusals at accept time are logged at most once a second (listener thread only).
    std::chrono::steady_clock::time_point lastRefusalLine_{};
    int refusedSinceLine_ = 0;
    std::string FLogPath;
    std::unique_ptr<BufferedLogFile> FLogServer;
    // After the log: stopped before the members above go.
    std::unique_ptr<LogDeadline> logDeadline_;
    static void WriteLogForCrash(void* server) noexcept;
    const crashlogs::Registration crashLog_{&TzrTCPServer::WriteLogForCrash, this};
    std::vector<std::string> FlocalSL;            // main thread only, empty between ticks
    bool tickCheckRunning_ = false;               // main thread only
    std::chrono::microseconds tickStartPart_{0};  // main thread only: the tick before its walk
    std::atomic<std::chrono::microseconds> FLastTick{std::chrono::microseconds(0)};
    // When the server's end began (StopListening); main thread only.
    std::optional<std::chrono::steady_clock::time_point> stopStart_;
    TServerStats stats_;
    FrameTraceBook frameTraces_;
    const std::shared_ptr<FrameTraceBudget> traceBudget_ =
        std::make_shared<FrameTraceBudget>(kDefaultTraceBytes);
    struct TickStats {  // main thread only
        int count = 0;
        std::size_t clients = 0;
        std::chrono::microseconds sum{0}, max{0};
    } FTickStats;
    std::uint64_t gateReliefsSeen_ = 0;  // main thread only; told once per relief
    std::uint64_t gateOverLimitSeen_ = 0;
};
