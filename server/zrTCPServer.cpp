#include "server/zrTCPServer.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <thread>
#include <unordered_set>

#include "common/LogClock.h"
#include "common/MainThread.h"
#include "server/MainThreadPost.h"

TzrTCPServer::TzrTCPServer(const std::string& logFolder)
    : dbWatchdog_(std::make_unique<TDbWatchdog>()),
      dbOutage_(std::make_unique<TDbOutage>()),
      dbWaits_(std::make_unique<TDbWaits>()),
      dbGate_(std::make_unique<TDbGate>(kDefaultDbOperations)),
      FServer(std::make_unique<net::TcpServer>()),
      FdbCParams(std::make_unique<tFDbConnectionsParams>()),
      FTimer(std::make_unique<QTimer>()),
      dbWorkers_(std::make_unique<TDbWorkers>(kDbWorkerThreads)),
      FLogPath(logFolder) {
    FlocalSL.reserve(2000);
    // Said once per outage, whichever operation saw it first.
    dbOutage_->OnChange = [this](const std::string& text, std::uint32_t color) {
        try {
            Log(text, color);
        } catch (const std::exception&) {
        }
    };
    SetDefaults();
    FzrDeviceBox = std::make_unique<TzrDeviceBox>(FLogPath);
    FzrDeviceBox->SetOnLogTrouble([this](const std::string& t) { ReportLogTrouble(t); });
}

void TzrTCPServer::ReportLogTrouble(const std::string& text) {
    std::cerr << "kvt-server: " << text << std::endl;
    if (OnLogFileTrouble) OnLogFileTrouble(text);
}

void TzrTCPServer::ReportError(const std::string& component, const std::string& text) {
    if (OnErrorLine) OnErrorLine(component, text);
}

bool TzrTCPServer::AcceptConnection(const std::string& ip, std::uint16_t port) {
    const int all = int(FServer->ConnectionCount());
    const int unregistered = all - countRegistered_.load();
    const int maxAll = MaxConnections.load(), maxNew = MaxUnregistered.load();
    std::string why;
    if (maxAll > 0 && all >= maxAll)
        why = "too many connections (" + std::to_string(maxAll) + ")";
    else if (maxNew > 0 && unregistered >= maxNew)
        why = "too many unregistered connections (" + std::to_string(maxNew) + ")";
    if (why.empty()) return true;
    // A flood must not flood the log as well: one line a second, with the count between.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastRefusalLine_ >= std::chrono::seconds(1)) {
        std::string line =
            "Connection refused from ip: " + ip + ":" + std::to_string(port) + " :: " + why;
        if (refusedSinceLine_ > 0)
            line += " :: " + std::to_string(refusedSinceLine_) + " more refused before";
        Log(line, clr::Red);
        lastRefusalLine_ = now;
        refusedSinceLine_ = 0;
    } else {
        ++refusedSinceLine_;
    }
    return false;
}

void TzrTCPServer::SetDefaults() {
    OnLog = nullptr;
    FLogServer =
        std::make_unique<BufferedLogFile>(FLogPath, "server_log.txt", kServerLogBatch, 2000);
    FLogServer->OnTrouble = [this](const std::string& t) { ReportLogTrouble(t); };
    logDeadline_ = std::make_unique<LogDeadline>(kServerLogDeadline, [this] {
        std::lock_guard l(FCriticalSection);
        if (FLogServer) FLogServer->Flush();
    });
    FCountConnection = 0;
    FServer->SetListenQueue(100);
    FServer->SetMaxConnections(0);
    FTimer->setInterval(1000);
    FTimer->setSingleShot(false);
    QObject::connect(FTimer.get(), &QTimer::timeout, [this] {
        const auto start = std::chrono::steady_clock::now();
        const bool checking = tickCheckRunning_;
        try {
            TimerServerExecute();
        } catch (const std::exception& e) {
            if (OnTickException) OnTickException(kTickTimerPath, e);
        }
        const auto part = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        // A tick that sent out a check is recorded with its walk, when the answer is back.
        if (!checking && tickCheckRunning_)
            tickStartPart_ = part;
        else
            RecordTick(part);
        if (OnTickDone) OnTickDone();
    });
    FServer->OnConnect = [this](net::Context& c) { ServerConnect(c); };
    FServer->OnExecute = [this](net::Context& c) { ServerExecute(c); };
    FServer->OnDisconnect = [this](net::Context& c) { ServerDisconnect(c); };
    FServer->OnException = [this](net::Context& c, const std::exception& e) {
        ServerException(&c, e);
    };
    FServer->OnAccept = [this](const std::string& ip, std::uint16_t port) {
        return AcceptConnection(ip, port);
    };
    FServer->OnListenerError = [this](const std::string& text) { Log(text, clr::Red); };
    FServer->Bindings().assign(1, net::Binding{"127.0.0.1", 8800});
    IDServruPeriferie = 10;
    CountTimerInterval = 5;
    EchoTimeout = 15000;
    EchoPokusuDoOdpojeni = 2;
    AutoHandleMsgToDB = true;
    ClientCoreEnableEvents = true;
}

TzrTCPServer::~TzrTCPServer() {
    FTimer->stop();
    FinishConnections();
    // Closes every connection and returns when each disconnect handler has run, so no
    // connection thread touches this object afterwards.
    FServer->SetActive(false);
    // The lease is renewed until the last closing passage has ended: those that outlast it
    // would be refused by the claim's check and never journaled.
    if (cluster_) cluster_->Stop();
    // Whatever a failed release left behind; the other nodes need not wait for the lease.
    if (cluster_) cluster_->DropOwnClaims();
    dbWorkers_->Close();
    cluster_.reset();
    FDBglobal.reset();
    // The shared attachments go last, each within the operation timeout.
    if (dbPool_)
        dbPool_->DetachAll(*dbWatchdog_,
                           std::chrono::seconds(std::max(1, FdbCParams->OperationTimeoutSeconds)));
    FzrDeviceBox.reset();
    std::lock_guard l(FCriticalSection);
    FLogServer.reset();  // writes the buffered lines
}

// ---------------------------------------------------------------- logging

void TzrTCPServer::Log(const std::string& AText, TColor AColor) {
    if (OnLog) OnLog(this, "zrServer :: " + AText, AColor);
    AddToServerLog(logclock::DateTimeText() + " :: zrServer :: " + AText);
}

void TzrTCPServer::AddToServerLog(const std::string& AText) {
    std::lock_guard l(FCriticalSection);
    if (!FLogServer) return;
    if (!FLogServer->Add(AText)) ++stats_.serverLogWriteFailures;
    if (FLogServer->Buffered() > 0 && logDeadline_) logDeadline_->Waiting();
}

void TzrTCPServer::LogNow(const std::string& AText, TColor AColor) {
    Log(AText, AColor);
    std::lock_guard l(FCriticalSection);
    if (FLogServer) FLogServer->Flush();
}

void TzrTCPServer::LogToFile(const std::string& AText) {
    AddToServerLog(logclock::DateTimeText() + " :: " + AText);
}

void TzrTCPServer::WriteLogForCrash(void* server) noexcept {
    auto* const s = static_cast<TzrTCPServer*>(server);
    // A thread that crashed while logging holds the lock: its lines are lost.
    if (!s->FCriticalSection.try_lock()) return;
    if (s->FLogServer) s->FLogServer->WriteForCrash();
    s->FCriticalSection.unlock();
}

void TzrTCPServer::ReopenLogs() {
    {
        std::lock_guard l(FCriticalSection);
        if (FLogServer) {
            FLogServer->Flush();
            FLogServer->Reopen(FLogPath);
        }
    }
    if (FzrDeviceBox) FzrDeviceBox->ReopenLog();
}

// ---------------------------------------------------------------- start and stop

bool TzrTCPServer::Active() const {
    return FServer && FServer->Active();
}

bool TzrTCPServer::ServerOnline() const {
    return FServer->Active();
}

void TzrTCPServer::SetActive(bool value) {
    if (!FServer) throw std::runtime_error("SetActive :: Server Neni prirazen");
    if (value && !ServerOnline())
        StartServer();
    else if (!value && ServerOnline())
        StopServer();
}

bool TzrTCPServer::CheckBindings() {
    if (!FServer->Bindings().empty()) return true;
    const std::string text = "Can't start server until you select at least one IP to bind to.";
    Log(text, clr::Red);
    if (OnErrorBox) OnErrorBox(text);
    return false;
}

bool TzrTCPServer::StartServer() {
    if (!CheckBindings()) return false;
    if (!StopServer()) {
        Log("Error stopping server", clr::Silver);
        return false;
    }
    try {
        for (const auto& b : FServer->Bindings())
            Log("Server bound to IP " + b.ip + " on port " +
                    std::to_string(b.port ? b.port : FServer->DefaultPort()),
                clr::Green);
        FServer->SetActive(true);
        if (FServer->Active()) Log("Server started", clr::Green);
        return FServer->Active();
    } catch (const std::exception& e) {
        Log("Server not started", clr::Green);
        Log(e.what(), clr::Red);
        return false;
    }
}

bool TzrTCPServer::StopServer() {
    const bool wasActive = FServer->Active();
    if (!CanStopServer()) {
        // At the program's end the links are ended next and the server stops after all:
        // saying it did not would be false.
        if (!stopping_) Log("Server not stopped", clr::Green);
        return false;
    }
    FServer->SetActive(false);
    if (FServer->Active())
        Log("Server not stopped", clr::Green);
    else if (wasActive)
        Log("Server stopped", clr::Green);
    return !FServer->Active();
}

bool TzrTCPServer::CanStopServer() {
    // Counts under the list lock without reading the links (their own threads do), and
    // logs after it. Anything that fails here refuses the stop: live terminals stay served.
    try {
        std::size_t connections = 0;
        std::vector<std::size_t> unreadAlongWalk;  // k after each context, for a few
        std::size_t unread = 0;
        {
            auto list = FServer->LockList();
            connections = list.size();
            for (net::Context* c : list) {
                if (!c->IO().InputBufferIsEmpty()) ++unread;
                if (connections <= kStopCheckLines) unreadAlongWalk.push_back(unread);
            }
        }
        if (connections == 0) return true;
        if (connections > kStopCheckLines) unreadAlongWalk.assign(1, unread);
        for (const std::size_t k : unreadAlongWalk)
            Log("Nelze vypnout :: pocet pripojenych klientu: " + std::to_string(connections) +
                    " :: IO Handlers: " + std::to_string(k),
                clr::Red);
        return false;
    } catch (const std::exception& e) {
        LogStopCheckFailure(e.what());
    } catch (...) {
        LogStopCheckFailure("unknown exception");
    }
    return false;
}

void TzrTCPServer::LogStopCheckFailure(const std::string& what) {
    try {
        Log("CanStopServer :: Exception: " + what, clr::Red);
    } catch (...) {
        // The log itself failed; the stop is refused all the same.
    }
}

void TzrTCPServer::StopListening() {
    if (!stopStart_) {
        stopStart_ = std::chrono::steady_clock::now();
        stopping_ = true;
        // The program ends: by the deadline every database call still running is cut, the
        // workers' and the terminals' alike, even those that a frozen database would keep
        // for their whole operation timeout.
        dbWatchdog_->AbortFrom(*stopStart_ + std::chrono::milliseconds(ShutdownBudgetMs.load()));
    }
    FServer->StopListening();
    StopServer();
}

void TzrTCPServer::StopServerHard() {
    try {
        auto list = FServer->LockList();
        for (net::Context* c : list) {
            // A passage under way is answered first: its link ends right after the answer.
            if (auto* core = static_cast<TClientCore*>(c->Data())) {
                core->EndLink();
                continue;
            }
            c->IO().CloseGracefully();
            c->Disconnect();
        }
    } catch (...) {
    }
}

void TzrTCPServer::SendDemandToDisconnectClients() {
    // Taken under the list lock, sent after it: a terminal that does not read must hold up
    // neither the walk nor new connections, and each send keeps to the main thread's bound.
    std::vector<PinnedCore> cores;
    {
        auto list = FServer->LockList();
        cores.reserve(list.size());
        for (net::Context* c : list) {
            auto* core = static_cast<TClientCore*>(c->Data());
            if (core && c->Connected()) cores.emplace_back(*core);
        }
    }
    for (PinnedCore& core : cores) {
        // A terminal whose passage is under way gets its answer before the "SD".
        core->DemandDisconnect(false);
        core.Release();  // its disconnect may go on now
    }
}

bool TzrTCPServer::WaitForOwedAnswers(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        bool owed = false;
        {
            auto list = FServer->LockList();
            for (net::Context* c : list) {
                auto* core = static_cast<TClientCore*>(c->Data());
                if (core && core->AnswerOwed()) {
                    owed = true;
                    break;
                }
            }
        }
        if (!owed) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TzrTCPServer::FinishConnections() {
    const auto deadline = stopStart_.value_or(std::chrono::steady_clock::now()) +
                          std::chrono::milliseconds(ShutdownBudgetMs.load());
    const auto logUnwritten = [this](std::uint64_t lost) {
        try {
            Log("Ukonceni :: cas vyprsel, nezapsanych pruchodu do databaze: " +
                    std::to_string(lost),
                clr::Red);
        } catch (const std::exception&) {
        }
    };
    // The passages under way end first, each with its answer and then the "SD" that it owes:
    // the terminal must not be left with a passage journaled but never answered.
    WaitForOwedAnswers(deadline);
    if (!FServer->DisconnectAll(deadline)) {
        // Out of time: whatever still waits for the database is refused and whatever still
        // runs is cut off, so the connections end at once. Queued planned-event work is
        // dropped, which lets go of the terminals it held.
        dbGate_->Close();
        if (dbPool_) dbPool_->Close();
        dbWatchdog_->AbortAll();
        dbWorkers_->Close();
        FServer->DisconnectAll(std::chrono::steady_clock::time_point::max());
    }
    // Every link has ended: the closing passages that were not made (cut at the deadline,
    // refused after it, or failed) are counted, by each link as it ended, and never lost
    // silently. The deadline may also have cut some just before the links ended in time.
    if (const std::uint64_t lost = closingsNotWritten_.load(); lost > 0) logUnwritten(lost);
}

// ---------------------------------------------------------------- per connection

void TzrTCPServer::SwitchTimer(bool on) {
    // Called under FCriticalSection: queued calls from here reach the timer in count order.
    QTimer* t = FTimer.get();
    // start() on a running timer would restart its second: a steady stream of connections
    // would then keep the tick from ever firing.
    PostToMainThread(t, [t, on] {
        if (!on)
            t->stop();
        else if (!t->isActive())
            t->start();
    });
}

void TzrTCPServer::ServerConnect(net::Context& AContext) {
    {
        std::lock_guard l(FCriticalSection);
        ++FCountConnection;
    }
    Log("[" + std::to_string(AContext.Id()) +
            "] ######################## zrTCPserver component Connect start",
        clr::Purple);
    auto core =
        std::make_unique<TClientCore>(this, &AContext, AttachDatabase ? FdbCParams.get() : nullptr);
    SetupClientCore(*core);
    TClientCore* raw = core.get();
    {
        auto list = FServer->LockList();
        AContext.SetData(std::move(core));
    }
    raw->ContextConnect(AContext);
    if (OnConnectedContext) OnConnectedContext(this, &AContext);
    std::lock_guard l(FCriticalSection);
    if (FCountConnection != 0) SwitchTimer(true);
}

void TzrTCPServer::SetupClientCore(TClientCore& core) {
    core.OnMsgReceived = OnMsgReceive;
    core.OnMsgSent = OnMsgSent;
    core.OnIDreceive = OnIdReceived;
    core.OnException = [this](net::Context* c, const std::exception& e) { ServerException(c, e); };
    core.CountTimer().OnCountTimerExecute = OnCountTimerExecute;
    core.SetEventsEnable(ClientCoreEnableEvents);
    core.SetClientAutoHandleMsgToDB(AutoHandleMsgToDB);
    core.SetLogClientCore(LogClientCore);
    core.SetLogCommunicationProtocol(LogCommunicationProtocol);
    core.SetLogDatabaseCore(LogDatabaseCore);
    core.SetLogTimer(LogCountTimer);
    core.CountTimer().SetTimeoutInterval(std::uint16_t(CountTimerInterval));
    core.SetEcho_Timeout(EchoTimeout);
    core.SetEcho_PocetPokusu(EchoPokusuDoOdpojeni);
    if (const int depth = FrameTraceDepth.load(); depth > 0 && core.CPcore)
        core.CPcore->SetTrace(std::make_shared<FrameTrace>(std::size_t(depth), traceBudget_));
}

void TzrTCPServer::ServerExecute(net::Context& AContext) {
    auto* core = static_cast<TClientCore*>(AContext.Data());
    // The read waits for the next frame by itself: a step that handled one goes straight on,
    // any other pauses a moment so that a failing link cannot spin.
    if (!core || !core->ContextExecute(AContext))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TzrTCPServer::ServerDisconnect(net::Context& AContext) {
    try {
        {
            std::lock_guard l(FCriticalSection);
            if (--FCountConnection == 0) SwitchTimer(false);
        }
        std::unique_ptr<net::ContextData> data;
        {
            auto list = FServer->LockList();
            data = AContext.TakeData();
        }
        if (auto* core = static_cast<TClientCore*>(data.get())) {
            core->WaitUnpinned();  // the tick or a window command may still be using it
            core->ContextDisconnect(AContext);
        }
        data.reset();
        if (OnDisconnectedContext) OnDisconnectedContext(this, &AContext);
    } catch (const std::exception& e) {
        Log(std::string("Exception: ") + e.what(), clr::Red);
    }
    Log("######################## zrTCPserver component Disconnect end [" +
            std::to_string(AContext.Id()) + "]",
        clr::Purple);
}

void TzrTCPServer::ServerException(net::Context* AContext, const std::exception& AException) {
    for (const auto& text : IgnoredExceptionList)
        if (MessageHas(AException.what(), text)) return;
    if (OnException) OnException(AContext, AException);
}

// ---------------------------------------------------------------- operations on a connection

bool TzrTCPServer::WithClientCore(std::uint64_t contextId,
                                  const std::function<void(TClientCore&)>& f) {
    std::optional<PinnedCore> core;
    {
        auto list = FServer->LockList();
        for (net::Context* c : list) {
            if (c->Id() != contextId) continue;
            if (auto* found = static_cast<TClientCore*>(c->Data())) core.emplace(*found);
            break;
        }
    }
    if (!core) return false;
    f(**core);  // outside the list lock: f may write to the terminal
    return true;
}

void TzrTCPServer::SendMsg(std::uint64_t contextId, const std::string& AMsg,
                           const std::string& ACMD) {
    if (contextId == 0)
        throw std::runtime_error("TzrTCPServer :: SendMsg :: Is not assigned Acontext");
    const net::WriteBound bound(std::chrono::milliseconds(MainThreadWriteTimeout.load()));
    const bool sent = WithClientCore(contextId, [&](TClientCore& core) {
        core.CPcore->Send_Msg(core.Context()->IO(), AMsg, std::uint16_t(IDServruPeriferie), ACMD);
    });
    if (!sent)
        throw std::runtime_error("TzrTCPServer :: SendMsg :: the connection has no client core");
}

bool TzrTCPServer::SetDisplayInClientCore(std::uint64_t contextId,
                                          std::shared_ptr<TerminalDisplay> display) {
    return WithClientCore(
        contextId, [&](TClientCore& core) { core.Visuals().SetDisplay(std::move(display)); });
}

std::size_t TzrTCPServer::CountConnection() const {
    std::lock_guard l(FCriticalSection);
    return FCountConnection;
}

// ---------------------------------------------------------------- database and tick

void TzrTCPServer::SetAttachments(int n) {
    if (n >= 1)
        dbPool_ = std::make_unique<TDbPool>(n);
    else
        dbPool_.reset();
    SetGroupCommit(std::nullopt);
}

void TzrTCPServer::SetGroupCommit(std::optional<std::chrono::milliseconds> window) {
    // With a pool, closing passages always share commits (a window of 0 batches them alone):
    // nobody waits for their answer, and when a crowd leaves at once, as at the program's
    // end, a commit each would outlast the time the stop gives them.
    // The embedded engine commits fastest one batch at a time; a server gains from several.
    const int lanes = FdbCParams->DbServerName.empty() ? 1 : 0;
    if (dbPool_)
        batches_ = std::make_unique<PassageBatches>(window, kMostPassagesPerBatch, lanes);
    else
        batches_.reset();
}

TDbShared TzrTCPServer::DbShared() {
    return {dbPool_ ? nullptr : dbGate_.get(),
            dbPool_.get(),
            dbWatchdog_.get(),
            dbOutage_.get(),
            dbWaits_.get(),
            batches_.get()};
}

void TzrTCPServer::CreateGlobalDB() {
    if (FDBglobal) return;
    FDBglobal = std::make_unique<TDBGlobalCore>(*FdbCParams, 5);
    FDBglobal->SetShared(DbShared());
    // A dead global core stops planned events for everybody: say so, once per outage.
    FDBglobal->OnOutage = [this](void*, const std::string& text, std::uint32_t color) {
        Log("Database Core :: " + text, color);
    };
    // Its first check attaches, on a database worker: the main thread never waits for it.
    if (AttachDatabase) FDBglobal->ActivateLater();
}

void TzrTCPServer::RecordTick(std::chrono::microseconds duration) {
    FLastTick = duration;
    ReportGateStalls();
    stats_.tickDuration.Observe(duration);
    FTickStats.count += 1;
    FTickStats.sum += duration;
    FTickStats.max = std::max(FTickStats.max, duration);
    if (FTickStats.count < TickStatsEvery) return;
    if (LogTickStatistics) {
        try {
            Log("Tick :: klientu: " + std::to_string(FTickStats.clients) +
                    " :: prumer: " + std::to_string(FTickStats.sum.count() / FTickStats.count) +
                    " us :: max: " + std::to_string(FTickStats.max.count()) + " us",
                clr::Silver);
        } catch (const std::exception&) {
        }
    }
    FTickStats = {};
}

void TzrTCPServer::ReportGateStalls() {
    const TDbGate::Stats gate = dbGate_->GetStats();
    if (gate.stallReliefs == gateReliefsSeen_) return;
    const std::uint64_t reliefs = gate.stallReliefs - gateReliefsSeen_;
    const std::uint64_t let = gate.overLimit - gateOverLimitSeen_;
    gateReliefsSeen_ = gate.stallReliefs;
    gateOverLimitSeen_ = gate.overLimit;
    try {
        Log("DB gate :: no database operation finished for " +
                std::to_string(dbGate_->StallAfter().count()) + " ms (" + std::to_string(reliefs) +
                "x); let in beyond the limit: " + std::to_string(let),
            clr::Orange);
    } catch (const std::exception&) {
    }
}

void TzrTCPServer::TimerServerExecute() {
    AssertMainThread();
    if (!FDBglobal) throw std::runtime_error("TimerServerExecute :: no global database core");
    // One check at a time: while the database is slow the ticks pass it by, and the walk
    // comes when the answer does.
    if (tickCheckRunning_) {
        ++stats_.tickChecksSkipped;
        return;
    }
    tickCheckRunning_ = true;
    TDBGlobalCore* global = FDBglobal.get();
    const bool posted = dbWorkers_->Post([this, global] {
        std::vector<std::string> planned;
        global->CheckPlanUdalosti(planned);
        // Keys of passages older than a day tell nothing any more.
        if (const auto purged = global->PurgePassageKeysWhenDue(); purged && *purged > 0)
            Log("Passage keys older than a day deleted: " + std::to_string(*purged), clr::Silver);
        // Dropped with the timer, should the server go first. The list moves over whole:
        // nothing of it stays with this thread.
        PostToMainThread(FTimer.get(), [this, planned = std::move(planned)] {
            tickCheckRunning_ = false;
            const auto start = std::chrono::steady_clock::now();
            try {
                WalkAfterCheck(planned);
            } catch (const std::exception& e) {
                if (OnTickException) OnTickException(kTickTimerPath, e);
            }
            RecordTick(tickStartPart_ + std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - start));
        });
    });
    if (!posted) tickCheckRunning_ = false;
}

void TzrTCPServer::ReportTickFailure(const std::exception& e) {
    Log(std::string("TimerClientExecute :: Exception: ") + e.what(), clr::Red);
    Log(std::string(61, '-'), clr::Red);
}

void TzrTCPServer::WalkAfterCheck(const std::vector<std::string>& planned) {
    AssertMainThread();
    FlocalSL = planned;
    struct Done {  // the list is empty after every tick, also a failed one
        std::vector<std::string>& list;
        ~Done() { list.clear(); }
    } done{FlocalSL};
    const std::unordered_set<std::string> listed(FlocalSL.begin(), FlocalSL.end());
    // Marks and countdowns under the list lock; the expiries come after it, so that no
    // terminal holds up connects and disconnects. An expiry hands the fetch and the sends to
    // a database worker.
    std::vector<PinnedCore> due;
    {
        auto list = FServer->LockList();
        FTickStats.clients = list.size();
        for (net::Context* c : list) {
            try {
                auto* core = static_cast<TClientCore*>(c->Data());
                if (!core) continue;
                if (!listed.empty() && listed.count(std::to_string(core->IDperiferie())))
                    core->SetCallPlanovneUdalosti_MamTamZaznam(true);
                if (core->CountTimer().Enable() && core->CountTimer().CountDown())
                    due.emplace_back(*core);
            } catch (const std::exception& e) {
                ReportTickFailure(e);
            }
        }
    }
    for (PinnedCore& core : due) {
        try {
            core->CountTimer().Expire();
        } catch (const std::exception& e) {
            ReportTickFailure(e);
        }
        core.Release();
    }
}

// ---------------------------------------------------------------- several nodes

void TzrTCPServer::SetCluster(const TClusterSettings& settings) {
    if (settings.node.empty() || cluster_) return;
    cluster_ = std::make_unique<TClusterNode>(
        settings, *FdbCParams, DbShared(),
        [this](const std::string& text, TColor color) { Log(text, color); });
    TClusterHooks hooks;
    hooks.registeredIds = [this] {
        std::vector<std::int32_t> ids;
        for (const std::string& id : FzrDeviceBox->RegisteredIds()) ids.push_back(std::stoi(id));
        return ids;
    };
    hooks.closeLinksNotIn = [this](const std::set<std::int32_t>& kept) {
        return CloseLinksNotIn(kept);
    };
    hooks.probeForPeer = [this](std::int32_t device) {
        return ProbeHolder(std::uint16_t(device), nullptr) != ProbeOutcome::Answered;
    };
    hooks.sendAway = [this] { return SendAwayRegistered(); };
    hooks.startRefused = [this](const std::string& text) {
        PostToMainThread(FTimer.get(), [this, text] {
            if (OnClusterRefused) OnClusterRefused(text);
        });
    };
    cluster_->Start(std::move(hooks));
}

int TzrTCPServer::CloseLinksNotIn(const std::set<std::int32_t>& kept) {
    std::vector<std::pair<std::uint64_t, std::uint16_t>> closed;
    std::vector<PinnedCore> cores;
    {
        auto list = FServer->LockList();
        for (net::Context* c : list) {
            auto* core = static_cast<TClientCore*>(c->Data());
            if (!core || !core->IDprirazeno() || kept.count(core->IDperiferie())) continue;
            core->MarkClaimLost();
            closed.emplace_back(c->Id(), core->IDperiferie());
            cores.emplace_back(*core);
        }
    }
    // Outside the list lock: a passage under way is answered before its "SD" and the close.
    for (PinnedCore& core : cores) {
        core->DemandDisconnect(true);
        core.Release();
    }
    for (const auto& [context, id] : closed)
        Log("[" + std::to_string(context) + "] Cluster :: ID " + std::to_string(id) +
                " is served by another node now: link closed",
            clr::Orange);
    return int(closed.size());
}

int TzrTCPServer::SendAwayRegistered() {
    std::vector<PinnedCore> cores;
    {
        auto list = FServer->LockList();
        for (net::Context* c : list) {
            auto* core = static_cast<TClientCore*>(c->Data());
            if (core && core->IDprirazeno()) cores.emplace_back(*core);
        }
    }
    // Outside the list lock, as CloseLinksNotIn; a link whose end has begun is left to it.
    int ended = 0;
    for (PinnedCore& core : cores) {
        if (!core->Closing()) {
            const std::string text = "[" + std::to_string(core->Context()->Id()) +
                                     "] Cluster :: ID " + std::to_string(core->IDperiferie()) +
                                     " sent away: this node cannot serve it now";
            core->DemandDisconnect(true);
            Log(text, clr::Orange);
            ++ended;
        }
        core.Release();
    }
    return ended;
}

TzrTCPServer::ProbeOutcome TzrTCPServer::ProbeHolder(std::uint16_t id, const net::Context* except) {
    std::optional<PinnedCore> holder;
    {
        auto list = FServer->LockList();
        for (net::Context* c : list) {
            auto* core = static_cast<TClientCore*>(c->Data());
            if (c == except || !core || !core->IDprirazeno() || core->IDperiferie() != id) continue;
            holder.emplace(*core);
            break;
        }
    }
    if (!holder) return ProbeOutcome::NoLink;
    const std::string who = "[" + std::to_string((*holder)->Context()->Id()) + "] ";
    if ((*holder)->ProbeEcho(kProbeWait)) {
        Log(who + "TakeOverStale :: ID " + std::to_string(id) +
                " answered the echo: the newcomer is refused",
            clr::Blue);
        return ProbeOutcome::Answered;
    }
    Log(who + "TakeOverStale :: ID " + std::to_string(id) + " did not answer the echo within " +
            std::to_string(kProbeWait.count()) + " ms: old link dropped",
        clr::Orange);
    (*holder)->Context()->Disconnect();
    holder.reset();  // its disconnect waits for this pin
    // Free once its disconnect has released the identifier (and its claim).
    const auto end = std::chrono::steady_clock::now() + kPeerProbeWait;
    const std::string text = std::to_string(id);
    while (std::chrono::steady_clock::now() < end) {
        const auto ids = FzrDeviceBox->RegisteredIds();
        if (std::find(ids.begin(), ids.end(), text) == ids.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ProbeOutcome::Dropped;
}
