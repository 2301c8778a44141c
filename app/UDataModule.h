// The non-visual heart of the program: it owns the server, receives its events and turns
// them into what the operator sees. Events arrive on connection threads; every change of a
// display model is carried to the main thread, in the order of each connection's events.
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "app/DisplayModels.h"
#include "common/LogClock.h"
#include "database/UDatabaseCore.h"
#include "server/TerminalDisplay.h"
#include "server/zrTCPServer.h"

class TDMnonVisual {
public:
    // Creates the server with the module's designed settings, its logs in logFolder.
    explicit TDMnonVisual(const std::string& logFolder);
    ~TDMnonVisual();
    TDMnonVisual(const TDMnonVisual&) = delete;
    TDMnonVisual& operator=(const TDMnonVisual&) = delete;

    TzrTCPServer& zrServer() { return *zrServer_; }
    // Frees the server (shutdown): closes the remaining connections first.
    // The database workers stop first (their jobs use both global cores), then this
    // module's core goes while the server's shared database parts still live.
    void FreeServer();
    bool HasServer() const { return zrServer_ != nullptr; }

    // The display models handed over by the window (main thread; nullptr takes them back).
    void SetDisplay(LogListModel* log, LogListModel* notAssigned, DeviceListModel* devices,
                    LabelModel* connLabel, ChartModel* chart);
    DeviceListModel* lvPeripheralsfrmMain() const { return FlvPeripheralsfrmMain; }

    // The device window's log list of a row, while the device list is shown (any thread).
    QPointer<LogListModel> DeviceLogOf(const DeviceRowRef& row) const;

    // Also receives every log line of a terminal that has a row, with the row's identifier,
    // on the reporting thread and in each terminal's order (the web console); nullptr: none.
    using DeviceLineSink =
        std::function<void(const std::string& id, const std::string& line, TColor color)>;
    void SetDeviceLineSink(std::shared_ptr<const DeviceLineSink> sink);
    void DeviceLine(const DeviceRowRef& row, const std::string& line, TColor color) const;

    void CreateGlobalDBconnection();
    // Terminals that registered before the device catalogue was in the list get their rows
    // now (main thread, once the catalogue is shown).
    void BindEarlyRegistrations();
    std::unique_ptr<TDBGlobalCore> DBcore_DMGlobal;

    int CountConnection() const { return FCountConnection.load(); }
    bool LogServer = true;

    // The data module's writer into the log list; callable from any thread.
    void WriteLog(const std::string& text, TColor color);
    // Every line written, with its time, on the main thread (the headless program prints it).
    std::function<void(const std::string& line, TColor color)> OnLine;

private:
    void WriteLogNow(const std::string& line, TColor color);
    void UpdateCountLabel();
    void zrServerLog(const std::string& text, TColor color);
    void zrServerMsgReceive();
    void zrServerConnectedContext();
    void zrServerDisconnectedContext(net::Context* AContext);
    void zrServerIdReceived(std::uint16_t id, net::Context* AContext);
    // Binds a registered terminal to its row, or lists it as unrecognised; any thread.
    void BindRegistered(std::uint16_t id, std::uint64_t ctx, const std::string& peer,
                        bool connected);
    void zrServerException(net::Context* AContext, const std::exception& e);
    void RestartChartWindow(logclock::TimePoint now);

    // Target of the work posted to the main thread: it outlives everything below, and
    // whatever is still queued for it when the module goes is dropped with it.
    QObject anchor_;
    std::unique_ptr<TzrTCPServer> zrServer_;
    // The display references: written on the main thread; read there, and read under
    // refsMutex_ by the registration step and by the device displays' log lines, from any
    // thread. Innermost but for the device list's own mutex: log lines come under the
    // context-list lock and a database core's mutex.
    mutable std::mutex refsMutex_;
    QPointer<LogListModel> FlbLogfrmMain;
    QPointer<LogListModel> FlbNotAssignedContextsfrmMain;
    QPointer<DeviceListModel> FlvPeripheralsfrmMain;
    QPointer<LabelModel> FlblConnfrmMain;
    QPointer<ChartModel> FchartfrmMain;
    std::shared_ptr<const DeviceLineSink> deviceLineSink_;
    std::atomic<bool> chartSet_{false};

    std::atomic<int> FCountConnection{0};
    // Fcs: the message statistics below.
    std::mutex Fcs;
    std::int32_t FPocetMsg = 0;
    logclock::TimePoint FLastTime{};
    std::int32_t FPrumernyPocet = 0;
    std::int32_t FPrumerSoucet = 0;
    logclock::TimePoint chartMax_{};  // mirrors the chart's axis maximum
};

// Shows what a client core tells about its terminal: its fields on the terminal's row of the
// device list, its log lines in the row's device window. Both are carried to the main
// thread in call order.
class DeviceRowDisplay final : public TerminalDisplay {
public:
    DeviceRowDisplay(const TDMnonVisual& module, DeviceRowRef row)
        : module_(module), row_(std::move(row)) {}
    static DeviceColumn ColumnOf(TerminalField field);
    bool FieldChanged(TerminalField field, const std::string& text) override;
    void LogLine(const std::string& line, TColor color) override;

private:
    const TDMnonVisual& module_;  // owns the server, and so outlives its client cores
    const DeviceRowRef row_;
};

// Loads the device catalogue into the device list model.
class DeviceListLoader : public TDeviceListTarget {
public:
    explicit DeviceListLoader(DeviceListModel& model) : model_(model) {}
    void Clear() override { model_.ClearRows(); }
    int ColumnCount() const override { return model_.ColumnCount(); }
    void AddRow(const std::string& caption, const std::vector<std::string>& subItems) override {
        model_.AddRow(caption, subItems);
    }

private:
    DeviceListModel& model_;
};

// "Peer IP:Port :: " and the peer's address.
std::string PeerText(const net::Context& c);
