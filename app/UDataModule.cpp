/*
 * Connects the TCP server's events to the operator's display and to the global database core.
 * Events arrive through callbacks installed in the constructor; changes to what is shown are
 * copied into closures and posted to the main thread, which looks the display up again because it
 * may have been withdrawn meanwhile. A terminal that identifies itself is bound to its catalogue
 * row, or listed as unassigned until a row appears. Connection threads read the display pointers
 * under refsMutex_, and the message statistics are kept under Fcs.
 */
#include "app/UDataModule.h"

#include <chrono>

std::string PeerText(const net::Context& c) {
    return "Peer IP:Port :: " + c.PeerIP() + ":" + std::to_string(c.PeerPort());
}

DeviceColumn DeviceRowDisplay::ColumnOf(TerminalField field) {
    switch (field) {
        case TerminalField::State:
            return DeviceColumn::State;
        case TerminalField::Info:
            return DeviceColumn::Info;
        case TerminalField::Address:
            return DeviceColumn::Address;
    }
    return DeviceColumn::Count;
}

bool DeviceRowDisplay::FieldChanged(TerminalField field, const std::string& text) {
    // A missing column throws on the calling thread, so the caller learns of it. The index in the
    // message leaves out the alias column: column 3 is reported as 2.
    const DeviceColumn column = ColumnOf(field);
    // The row's columns are fixed at its creation: the check holds off the main thread.
    if (!row_->Has(column))
        throw std::out_of_range("List index out of bounds (" + std::to_string(int(column) - 1) +
                                ")");
    // The model is tested only when the closure runs, as the list may have dropped the row by
    // then.
    PostToMainThread([row = row_, column, text] {
        if (row->model)
            row->model->SetText(row, column, text);
        else
            row->Field(column) = text;  // a row no list shows any more
    });
    return true;
}

void DeviceRowDisplay::LogLine(const std::string& line, TColor color) {
    // The sink gets the line on the calling thread whether or not a log box exists; only the box
    // waits for the main thread, where it is tested again because it may have been destroyed in
    // between.
    module_.DeviceLine(row_, line, color);
    const QPointer<LogListModel> box = module_.DeviceLogOf(row_);
    if (box.isNull()) return;
    PostToMainThread([box, line, color] {
        if (box) box->Append(line, color);
    });
}

namespace {
double ChartX(logclock::TimePoint t) {
    return double(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
}  // namespace

TDMnonVisual::TDMnonVisual(const std::string& logFolder)
    : zrServer_(std::make_unique<TzrTCPServer>(logFolder)) {
    TzrTCPServer& s = *zrServer_;
    s.Bindings().assign(1, net::Binding{"127.0.0.1", 8800});
    s.SetDefaultPort(0);
    s.DBparams().DbPort = 0;
    s.EchoTimeout = 15000;
    s.EchoPokusuDoOdpojeni = 2;
    s.CountTimerInterval = 1;
    s.AutoHandleMsgToDB = true;
    s.ClientCoreEnableEvents = true;
    s.OnLog = [this](void*, const std::string& t, std::uint32_t c) { zrServerLog(t, c); };
    s.OnMsgReceive = [this](TClientCore*, const std::string&, const std::string&, std::uint16_t,
                            net::Context*) { zrServerMsgReceive(); };
    s.OnConnectedContext = [this](TzrTCPServer*, net::Context*) { zrServerConnectedContext(); };
    s.OnDisconnectedContext = [this](TzrTCPServer*, net::Context* c) {
        zrServerDisconnectedContext(c);
    };
    s.OnIdReceived = [this](TClientCore*, std::uint16_t id, net::Context* c) {
        zrServerIdReceived(id, c);
    };
    s.OnException = [this](net::Context* c, const std::exception& e) { zrServerException(c, e); };
}

TDMnonVisual::~TDMnonVisual() {
    FreeServer();
}

// The order matters: the worker pool is closed while both objects still exist, then the core goes,
// which was built from the server's parameters, and the server last. The server's callbacks
// capture this object, so it must not outlive it. A second call finds null pointers and does
// nothing, so the destructor may follow an explicit call.
void TDMnonVisual::FreeServer() {
    if (zrServer_) zrServer_->DbWorkers().Close();
    DBcore_DMGlobal.reset();
    zrServer_.reset();
}

void TDMnonVisual::SetDisplay(LogListModel* log, LogListModel* notAssigned,
                              DeviceListModel* devices, LabelModel* connLabel, ChartModel* chart) {
    // Null pointers withdraw the display; closures already posted then find nothing to update.
    // chartMax_ is taken from the chart's current axis, so the first restart comes with a message
    // past that end.
    std::lock_guard l(refsMutex_);
    FlbLogfrmMain = log;
    FlbNotAssignedContextsfrmMain = notAssigned;
    FlvPeripheralsfrmMain = devices;
    FlblConnfrmMain = connLabel;
    FchartfrmMain = chart;
    chartSet_ = chart != nullptr;
    if (chart) {
        std::lock_guard s(Fcs);
        chartMax_ = logclock::TimePoint(
            std::chrono::milliseconds(static_cast<long long>(chart->AxisMax())));
    }
}

QPointer<LogListModel> TDMnonVisual::DeviceLogOf(const DeviceRowRef& row) const {
    std::lock_guard l(refsMutex_);
    return FlvPeripheralsfrmMain ? FlvPeripheralsfrmMain->DeviceLog(row) : nullptr;
}

void TDMnonVisual::SetDeviceLineSink(std::shared_ptr<const DeviceLineSink> sink) {
    std::lock_guard l(refsMutex_);
    deviceLineSink_ = std::move(sink);
}

void TDMnonVisual::DeviceLine(const DeviceRowRef& row, const std::string& line,
                              TColor color) const {
    // The sink is copied under the lock and called outside it: a slow sink holds up no other user
    // of the lock, and one replaced meanwhile stays alive until its call returns.
    std::shared_ptr<const DeviceLineSink> sink;
    {
        std::lock_guard l(refsMutex_);
        sink = deviceLineSink_;
    }
    // The identifier is the catalogue's, written once when the row was made.
    if (sink) (*sink)(row->Text(DeviceColumn::Id), line, color);
}

// ---------------------------------------------------------------- log list

void TDMnonVisual::WriteLog(const std::string& text, TColor color) {
    // The time is taken on the calling thread, so the line tells when the event happened, not when
    // the main thread got to it.
    std::string line = logclock::TimeText() + " :: DM :: " + text;
    PostToMainThread(&anchor_, [this, line = std::move(line), color] { WriteLogNow(line, color); });
}

// Main thread only, since it changes the list directly. OnLine gets the line even when there is no
// list, which the headless output depends on.
void TDMnonVisual::WriteLogNow(const std::string& line, TColor color) {
    if (OnLine) OnLine(line, color);
    LogListModel* list = FlbLogfrmMain;
    if (!list) return;
    list->Append(line, color);
    // The list holds up to 2000 lines; the 2001st empties it, itself included.
    if (list->Count() > 2000) list->Clear();
}

void TDMnonVisual::zrServerLog(const std::string& text, TColor color) {
    if (LogServer) WriteLog(text, color);
}

// ---------------------------------------------------------------- connections

void TDMnonVisual::UpdateCountLabel() {
    // Reads the count when it runs, so that labels posted out of order still end right.
    PostToMainThread(&anchor_, [this] {
        if (LabelModel* label = FlblConnfrmMain)
            label->SetText("Connected: " + QString::number(FCountConnection.load()));
    });
}

void TDMnonVisual::zrServerConnectedContext() {
    ++FCountConnection;
    UpdateCountLabel();
}

void TDMnonVisual::zrServerIdReceived(std::uint16_t id, net::Context* AContext) {
    BindRegistered(id, AContext->Id(), PeerText(*AContext), AContext->Connected());
}

// Serves both a fresh registration and BindEarlyRegistrations. It takes plain values instead of
// the context, which may be gone when the closures run. A known id binds its row, an unknown one
// is listed as unassigned, and without a device list nothing happens.
void TDMnonVisual::BindRegistered(std::uint16_t id, std::uint64_t ctx, const std::string& peer,
                                  bool connected) {
    const std::string idText = std::to_string(id);
    DeviceRowRef row;
    {
        std::lock_guard l(refsMutex_);
        if (!FlvPeripheralsfrmMain) return;
        row = FlvPeripheralsfrmMain->FindFirstById(idText);
        if (row) FlvPeripheralsfrmMain->Bind(row, ctx);
    }
    if (row) {
        // The row and its connection are bound here, in one step of the connection thread,
        // so that the client core's first answer and first lines already find them; its
        // lines reach the device window whenever one is open.
        zrServer_->SetDisplayInClientCore(ctx, std::make_shared<DeviceRowDisplay>(*this, row));
        PostToMainThread(&anchor_, [this, row, peer, connected, ctx] {
            DeviceListModel* list = FlvPeripheralsfrmMain;
            if (!list || !row->model) return;
            if (row->Has(DeviceColumn::Connected))
                list->SetText(row, DeviceColumn::Connected, connected ? "-1" : "0");
            if (row->Has(DeviceColumn::Address)) list->SetText(row, DeviceColumn::Address, peer);
            // Listed as unrecognised while it registered before the catalogue was there.
            if (LogListModel* unknown = FlbNotAssignedContextsfrmMain)
                if (const int i = unknown->FindByObject(ctx); i >= 0) unknown->RemoveAt(i);
        });
        return;
    }
    PostToMainThread(&anchor_, [this, ctx, text = idText + " :: " + peer] {
        LogListModel* list = FlbNotAssignedContextsfrmMain;
        if (!list) return;
        // The connection's id is the entry's key. A terminal that identifies itself again over the
        // same connection has its entry rewritten, not doubled; for id 12 the text begins with "12
        // :: Peer IP:Port".
        const int i = list->FindByObject(ctx);
        if (i >= 0)
            list->SetText(i, text);
        else
            list->Append(text, 0, ctx);
    });
}

// Catches up on terminals that registered before the catalogue brought their rows. The values are
// copied while the connection list is locked and the binding runs after its release, so that lock
// and refsMutex_ are not held together here.
void TDMnonVisual::BindEarlyRegistrations() {
    struct Registered {
        std::uint16_t id;
        std::uint64_t ctx;
        std::string peer;
        bool connected;
    };
    std::vector<Registered> registered;
    {
        auto list = zrServer_->TcpServer().LockList();
        for (net::Context* c : list)
            if (auto* core = static_cast<TClientCore*>(c->Data()); core && core->IDprirazeno())
                registered.push_back({core->IDperiferie(), c->Id(), PeerText(*c), c->Connected()});
    }
    for (const Registered& r : registered) {
        DeviceRowRef row;
        {
            std::lock_guard l(refsMutex_);
            if (FlvPeripheralsfrmMain)
                row = FlvPeripheralsfrmMain->FindFirstById(std::to_string(r.id));
        }
        // Bound already (it registered after the catalogue came), or still without a row.
        if (!row || !row->model || row->model->BoundContext(row) == r.ctx) continue;
        BindRegistered(r.id, r.ctx, r.peer, r.connected);
    }
}

void TDMnonVisual::zrServerDisconnectedContext(net::Context* AContext) {
    // Only the number is carried over: the context may no longer exist when the closure runs.
    const std::uint64_t ctx = AContext->Id();
    PostToMainThread(&anchor_, [this, ctx] {
        DeviceRowRef row;
        if (DeviceListModel* list = FlvPeripheralsfrmMain) {
            row = list->FindBound(ctx);
            if (row) {
                if (row->Has(DeviceColumn::Connected))
                    list->SetText(row, DeviceColumn::Connected, "0");
                list->Bind(row, 0);
            }
        }
        // A connection without a row may be in the unassigned list, or in neither if it never
        // identified itself.
        if (!row) {
            if (LogListModel* list = FlbNotAssignedContextsfrmMain) {
                const int i = list->FindByObject(ctx);
                if (i >= 0) list->RemoveAt(i);
            }
        }
    });
    --FCountConnection;
    UpdateCountLabel();
}

void TDMnonVisual::zrServerException(net::Context* AContext, const std::exception& e) {
    const std::uint64_t ctx = AContext ? AContext->Id() : 0;
    PostToMainThread(&anchor_, [this, ctx, message = std::string(e.what())] {
        DeviceListModel* list = FlvPeripheralsfrmMain;
        if (!list) return;
        std::string name = "nonID";
        if (DeviceRowRef row = list->FindBound(ctx)) {
            if (row->Has(DeviceColumn::Address))
                list->SetText(row, DeviceColumn::Address, "Vyvrhnul Exception");
            name = row->Text(DeviceColumn::Id);
        }
        // Already on the main thread, so the line is written directly. LogServer is not consulted:
        // exceptions are logged even when the server's own lines are switched off.
        WriteLogNow(logclock::TimeText() + " :: DM :: " + name +
                        " zrServerException :: Exception: " + message,
                    clr::Red);
    });
}

// ---------------------------------------------------------------- load statistics

void TDMnonVisual::RestartChartWindow(logclock::TimePoint now) {
    // Caller holds Fcs.
    if (now <= chartMax_) return;
    // The new axis covers three minutes: a message at 10:00:00 past the old end sets it to
    // 10:03:00, and the next restart needs a message later than that.
    chartMax_ = now + std::chrono::minutes(3);
    PostToMainThread(&anchor_, [this, min = ChartX(now), max = ChartX(chartMax_)] {
        if (ChartModel* chart = FchartfrmMain) {
            chart->ClearSeries(0);
            chart->ClearSeries(1);
            chart->SetAxis(min, max);
        }
    });
}

// Counts messages into intervals of about a second or more. No timer closes an interval; the first
// message later than FLastTime does and is counted in it, so after a quiet spell the interval
// spans the whole gap.
void TDMnonVisual::zrServerMsgReceive() {
    if (!chartSet_.load()) return;
    try {
        std::lock_guard l(Fcs);
        const auto now = logclock::Now();
        if (FLastTime == logclock::TimePoint{}) FLastTime = now + std::chrono::seconds(1);
        if (now > FLastTime) {
            ++FPocetMsg;
            ++FPrumernyPocet;
            // Has to come before the point is posted, or the clearing would wipe the point too.
            RestartChartWindow(now);
            FLastTime = now + std::chrono::seconds(1);
            FPrumerSoucet += FPocetMsg;
            const double x = ChartX(now);
            const double count = FPocetMsg;
            // The mean is taken over closed intervals: counts of 4 and then 6 give a sum of 10
            // over 2, so the second pair of points is 6 and 5.
            const double mean = double(FPrumerSoucet) / double(FPrumernyPocet);
            PostToMainThread(&anchor_, [this, x, count, mean] {
                if (ChartModel* chart = FchartfrmMain) {
                    chart->AddPoint(0, x, count);
                    chart->AddPoint(1, x, mean);
                }
            });
            FPocetMsg = 0;
        } else {
            ++FPocetMsg;
        }
    } catch (const std::exception& e) {
        WriteLog(std::string("Statistics :: Exception: ") + e.what(), clr::Red);
    }
}

// ---------------------------------------------------------------- database

void TDMnonVisual::CreateGlobalDBconnection() {
    DBcore_DMGlobal = std::make_unique<TDBGlobalCore>(zrServer_->DBparams(), 5);
    // The catalogue counts sub-items, which start after the alias column.
    const auto sub = [](DeviceColumn c) { return std::uint16_t(int(c) - 1); };
    DBcore_DMGlobal->posID = sub(DeviceColumn::Id);
    DBcore_DMGlobal->posPripojit = sub(DeviceColumn::Connect);
    DBcore_DMGlobal->posOdstaveno = sub(DeviceColumn::OutOfService);
    DBcore_DMGlobal->posType = sub(DeviceColumn::Type);
    DBcore_DMGlobal->posConnected = sub(DeviceColumn::Connected);
    // Installed before the activation, so that an outage during the first attach is logged too.
    DBcore_DMGlobal->OnOutage = [this](void*, const std::string& text, std::uint32_t color) {
        WriteLog("Database Core :: " + text, color);
    };
    DBcore_DMGlobal->SetShared(zrServer_->DbShared());
    // Attached by its first read, on a database worker: the main thread never waits for it.
    DBcore_DMGlobal->ActivateLater();
}
