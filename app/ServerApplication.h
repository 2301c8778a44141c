// The program's life around the data module: start-up from the settings file, the
// command line, the catalogue, and the orderly shutdown. The window and the headless
// program both run it; the window adds its own controls on top.
#pragma once

#include <QObject>

#include <memory>
#include <string>
#include <vector>

#include "app/ErrorLog.h"
#include "app/IniFile.h"
#include "app/UDataModule.h"

// The most specific class name of an exception, as people read it ("std::runtime_error").
std::string ExceptionClassName(const std::exception& e);

// The steps that only a window adds to the start-up and the shutdown. The headless program
// has none; every step does nothing unless overridden.
class WindowSteps {
public:
    virtual ~WindowSteps() = default;
    // After the address list is made: show it and the port list.
    virtual void BindingListsFilled() {}
    // After the settings file is read: the port field, the checked addresses, Top and Left.
    virtual void SettingsLoaded() {}
    // After the models are handed to the data module: caption, timer, first tab, grid.
    virtual void EnvironmentSet() {}
    // Before binding and before saving: the controls' values into PortText, Checked, Top
    // and Left.
    virtual void ControlsToSettings() {}
    // After the command line started the server.
    virtual void ServerStarted() {}
    // After the catalogue is loaded: the first row becomes the actual row.
    virtual void PeripheralsLoaded() {}
    // When the models are taken back at shutdown: the window's timer stops.
    virtual void EnvironmentUnset() {}
};

class ServerApplication {
public:
    // home: the folder (with trailing '/') of the settings file, the logs and errorlog.txt;
    // iniName: the settings file's name in it, or an absolute path of its own.
    ServerApplication(std::string home, const std::string& iniName);
    ~ServerApplication();

    // The start-up sequence. A step that throws ends it; the exception goes to the error
    // log (and standard error) and the program goes on.
    void Start(const std::vector<std::string>& args);
    // The shutdown sequence, in its order. Every step runs, also after one has failed;
    // false when any of them failed. Safe to call twice.
    bool Shutdown();

    // The window's own steps (nullptr: none). Set before Start; not owned.
    void SetWindowSteps(WindowSteps* steps) { window_ = steps; }

    // False: the shutdown leaves the settings file as it is (a file that the administrator
    // or a package manages, which the program only reads).
    bool SaveSettingsOnShutdown = true;
    const std::string& SettingsPath() const { return settingsPath_; }
    // The settings file's folder, with its trailing '/'.
    const std::string& Home() const { return home_; }
    // What was wrong with the settings file at start ("" when nothing was), as the log told
    // it. A missing file that the program writes itself is a first start, not a problem.
    const std::string& SettingsProblem() const { return settingsProblem_; }
    // Opens the log files afresh under their names (after logrotate renamed them).
    void ReopenLogs();

    // The device catalogue read at the start has reached the device list (or failed).
    bool CatalogueLoaded() const;

    // True when the arguments (after the program's name) ask to start listening.
    static bool WantsAutostart(const std::vector<std::string>& args);

    // What the window would show: its log, the unassigned connections, the device list,
    // the count label and the chart.
    LogListModel Log;
    LogListModel NotAssigned;
    DeviceListModel Devices{DeviceListModel::DefaultHeaders()};
    LabelModel ConnectionLabel;
    ChartModel Chart;

    // The window's own settings, kept for the settings file.
    std::string PortText = "8800";
    std::vector<std::string> AddressList;  // "127.0.0.1" first, then the local addresses
    std::vector<bool> Checked;
    std::string GHost;
    int Top = 200, Left = 0;

    TDMnonVisual& DM() { return *dm_; }
    const ErrorLog& Errors() const { return errors_; }
    // Writes a line of the main window's own: the time, " :: " and the text.
    void MainLog(const std::string& text, TColor color);
    // The application-wide handler: one error log line, then the error box, or standard
    // error when there is no box.
    void HandleException(const std::string& componentPath, const std::exception& e);
    // The same for something thrown that is not a std::exception.
    void HandleUnknownException(const std::string& componentPath);
    // An exception that escaped an event handler of the main thread (e is nullptr when it
    // was not a std::exception): the path is the receiver's (ComponentPathOf).
    void HandleEscapedException(const QObject* receiver, const std::exception* e);
    // Shown to the operator where the window would show a message box.
    std::function<void(const std::string&)> OnMessageBox;
    // The window's error box ("ClassName:: application exception :: message").
    std::function<void(const std::string&)> OnErrorBox;
    // Another live process holds this node's name ([Cluster] Node), so this one must not
    // serve as it; text is the log line. The service ends, the window stops listening.
    std::function<void(const std::string& text)> OnStartRefused;

    // The address list: "127.0.0.1" first, then the local IPv4 addresses; nothing checked.
    void FillBindingLists();
    // Replaces the server's bindings with the checked addresses and PortText's port. A port
    // text that is not a number from 1 to 65535 logs two red lines, the second naming the
    // setting, the file and the value, and leaves no binding.
    void BoundIPtoServer();

private:
    WindowSteps& Window() { return window_ ? *window_ : none_; }
    void LoadSettings();
    // [Cluster] Node, LeaseSeconds and ProxyProtocol.
    // [Database Settings] groupCommit (on or off; absent: on when groupCommitMs is above 0)
    // and groupCommitMs, the extra wait of a batch: 0 to kMostGroupCommitMs; with a pool only.
    void LoadGroupCommit(const IniDocument& ini);
    static constexpr int kMostGroupCommitMs = 1000;
    void LoadClusterSettings(const IniDocument& ini);
    // Names the settings file and what is wrong with it, on standard error and in the log.
    void ReportSettingsFile();
    // A whole number of at least 1 from the settings; anything else is logged and def used.
    int ReadPositive(const IniDocument& ini, const std::string& section, const std::string& key,
                     int def);
    void SetDMEnvironment();
    void UnsetDMEnvironment();
    void ProcessCommandLine(const std::vector<std::string>& args);
    // Starts reading the catalogue on a database worker; ShowCatalogue puts it in the list.
    void LoadPeripherals();
    void ShowCatalogue(const TCatalogue& catalogue);
    // The catalogue's lines: the main log, and the server log file.
    void CatalogueLog(const std::string& text, TColor color);
    void ResetDeviceColumns();
    void SaveSettings();

    const std::string home_;
    const std::string settingsPath_;
    ErrorLog errors_;
    std::unique_ptr<IniFile> ini_;
    std::unique_ptr<TDMnonVisual> dm_;
    WindowSteps* window_ = nullptr;
    WindowSteps none_;
    bool catalogueLoaded_ = false;  // main thread only
    int catalogueAttempts_ = 0;     // main thread only: reads of the catalogue so far
    // The pause before the catalogue is read again after a failed read: doubled each time.
    static constexpr int kCataloguePauseS = 2;
    static constexpr int kCataloguePauseMaxS = 60;
    std::string settingsProblem_;
    bool shutDown_ = false;
    bool shutdownOk_ = true;
};
