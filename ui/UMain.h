// TfrmMain: the operator's window. The device list with its colour rules, the colour-coded
// log, the connections without a device row, the load chart and the binding settings, with
// the commands of the menus, the tool bar and the device list's pop-up menu. It holds no
// business logic: each command calls the server, a client core or another window.
#pragma once

#include <QMainWindow>

#include <cstdint>
#include <exception>
#include <string>

#include "app/DisplayModels.h"
#include "app/ServerApplication.h"

class QAction;
class QActionGroup;
class QChartView;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListView;
class QListWidget;
class QMenu;
class QPushButton;
class QSplitter;
class QTableView;
class QTabWidget;
class QTimer;
class QToolBar;
class SavedColumnWidths;
class TLed;
class TfrmClient;
class QScatterSeries;
class QLineSeries;
class QDateTimeAxis;
class QValueAxis;

class TfrmMain : public QMainWindow, private WindowSteps {
    Q_OBJECT
public:
    // Runs the start-up with the window's steps: app must outlive the window, whose
    // destruction runs the shutdown.
    TfrmMain(ServerApplication& app, const std::vector<std::string>& args);
    ~TfrmMain() override;

    // Appends "time :: AMessage" in Color to the log list. No limit on the lines.
    void Log(const std::string& AMessage, TColor Color);

    DeviceRowRef ActualListItem() const { return FactualListItem; }
    void SetActualListItem(DeviceRowRef row);

    // The application-wide handler: one error log line and the error box.
    void ApplicationException(const QObject* sender, const std::exception* e);

    // Commands, as the menus, the tool bar and the pop-up menu call them.
    void actSpustitServerExecute();
    void actZastavitServerExecute();
    void actRezimuVizualniExecute();
    void actRezimBezVizualExecute();
    void actZobrazUnrecognizedExecute();
    void actZobrazitGrafExecute();
    void About1Click();
    void pmActBlockDeviceClick();
    void pmActUnBlockDeviceClick();
    void pmUniversalMsgClick();
    void pmUkContextClick();
    void pmLogDatabaseClick();
    void pmLogSelfClick();
    void pmLogTimerClick();
    void pmShowClick();
    void pmClientFormClick();
    void btnServerSSClick();
    void Button2Click();
    void Button1Click();
    void btnOnOffEventsClick();
    void btnShowNotRecognizedContextsClick();
    void btnSetSettingsClick();
    bool CheckSelectedIPs();
    void UpdateServerControls();
    void TimerServerTimer();

    // The controls, by their designed names.
    QToolBar* acttbMain;
    QAction *actKonec, *actSpustitServer, *actZastavitServer, *actRezimuVizualni,
        *actRezimBezVizual, *actZobrazUnrecognized, *actZobrazitGraf;
    QAction *pmActBlockDevice, *pmActUnBlockDevice, *pmUniversalMsg, *pmUkContext, *pmLogDatabase,
        *pmLogClientCore, *pmLogTimer, *pmShow, *pmClientForm;
    QMenu* PopupMenuItems;
    QTabWidget* PageControl1;
    QWidget *tsMain, *tsLog, *tsSettings, *tsOption, *tsChart;
    QFrame* Panel1;
    TLed* ledServer;
    QLabel *lblConnCount, *txt1;
    QPushButton *btnServerSS, *Button2, *Button1, *btnOnOffEvents, *btnShowNotRecognizedContexts;
    QFrame* PanelSettings;
    QLabel* lblAlias;
    QLineEdit *edtConnected, *edtState;
    QPushButton* btnSetSettings;
    QTableView* ListView1;
    QSplitter* Splitter1;
    QFrame* Panel3;
    QListView* lbNotAssignedContexts;
    QFrame* Panel2;
    QListView* lbProcesses;
    QListWidget* lbIPs;
    QLineEdit* edPort;
    QComboBox* cbPorts;
    QChartView* ChartStat;
    QScatterSeries* Series1;
    QLineSeries* Series2;
    QTimer* TimerServer;

    // The device window of a row, once opened (nullptr before).
    TfrmClient* DeviceWindow(const DeviceRowRef& row) const;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // WindowSteps
    void BindingListsFilled() override;
    void SettingsLoaded() override;
    void EnvironmentSet() override;
    void ControlsToSettings() override;
    void ServerStarted() override;
    void PeripheralsLoaded() override;
    void EnvironmentUnset() override;

    void BuildActions();
    void BuildMenus();
    void BuildToolBar();
    QWidget* BuildMainTab();
    QWidget* BuildLogTab();
    QWidget* BuildSettingsTab();
    QWidget* BuildChartTab();
    void BuildHiddenControls(QWidget* parent);
    void BuildPopupMenu();
    // The designed widths, "Info" taking the rest: at start, and while the window finds its
    // size before the operator has set a width.
    void ApplyColumnWidths();
    void ListResized();
    void RefreshChart();
    // Connects a command so that whatever it throws reaches the handler with its sender.
    template <class Signal, class Sender>
    void Command(Sender* sender, Signal signal, void (TfrmMain::*handler)());
    // The context check: the actual row's bound connection, or 0 after the box (or, with no
    // actual row, silently).
    std::uint64_t ContextCheck();
    void SendToActualRow(const std::string& text, const std::string& cmd);
    // Inverts one of the client core's switches and logs the new value in green.
    void ToggleClientCoreSwitch(bool (TClientCore::*getter)() const,
                                void (TClientCore::*setter)(bool), const std::string& text);
    TzrTCPServer& Server() { return app_.DM().zrServer(); }

    ServerApplication& app_;
    DeviceRowRef FactualListItem;
    QDateTimeAxis* axisX_ = nullptr;
    QValueAxis* axisY_ = nullptr;
    bool firstShow_ = true;
    int listWidth_ = -1;           // the list's width when the widths were last shared out
    bool applyingWidths_ = false;  // the widths being changed are the designed ones
    bool operatorWidths_ = false;  // the operator has set a column's width (now or last run)
    SavedColumnWidths* deviceColumns_ = nullptr;  // the list's widths in the settings file
};
