/*
 * Carries the server through its life on the main thread, from settings to shutdown. Start lists
 * the local addresses, loads the settings that tick some of them, attaches the displays, binds the
 * ticked addresses and may start listening; each step relies on the earlier ones. The device
 * catalogue is then read on a database worker, shown back on the main thread and read again after
 * a pause until it loads. Shutdown runs its steps even when one fails, and its flag also ends the
 * repeated reading. Exceptions meet in one reporting function, and log lines are posted to the
 * main thread.
 */
#include "app/ServerApplication.h"

#include <QCoreApplication>
#include <QTimer>

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <typeinfo>

#include "app/ExceptionSafeApplication.h"
#include "common/Utf8.h"
#include "database/FbAccess.h"
#include "net/ProxyProtocol.h"

// An iniName that begins with "/" is taken as it is, any other is appended to home. No separator
// is added, so home has to end in "/": "/srv/k" and "a.ini" would give "/srv/ka.ini".
ServerApplication::ServerApplication(std::string home, const std::string& iniName)
    : home_(std::move(home)),
      settingsPath_(!iniName.empty() && iniName[0] == '/' ? iniName : home_ + iniName),
      errors_(home_ + "errorlog.txt"),
      dm_(std::make_unique<TDMnonVisual>(home_)) {
    ini_ = std::make_unique<IniFile>(settingsPath_);
    // The callbacks set here capture this, so they must not be called once this object is gone.
    dm_->zrServer().OnTickException = [this](const std::string& path, const std::exception& e) {
        HandleException(path, e);
    };
    dm_->zrServer().OnErrorLine = [this](const std::string& path, const std::string& text) {
        // A line that the error log does not take goes to standard error instead of being lost.
        if (!errors_.Append(path, text))
            std::cerr << "kvt-server: " << utf8::EscapeControls(text) << std::endl;
    };
    // A log that stops being written is told on standard error and in the window's log.
    errors_.OnTrouble = [this](const std::string& text) {
        std::cerr << "kvt-server: " << text << std::endl;
        if (dm_) dm_->WriteLog(text, clr::Red);
    };
    dm_->zrServer().OnLogFileTrouble = [this](const std::string& text) {
        dm_->WriteLog(text, clr::Red);
    };
}

ServerApplication::~ServerApplication() {
    // For an owner that did not call Shutdown itself; after an earlier call this returns at once.
    Shutdown();
}

// typeid on the reference gives the class that was thrown, not std::exception. The demangled name
// comes from malloc, hence std::free; if demangling fails, the raw name is used
// ("St13runtime_error" for std::runtime_error).
std::string ExceptionClassName(const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}

namespace {
void ReportException(const ErrorLog& errors,
                     const std::function<void(const std::string&)>& errorBox,
                     const std::string& componentPath, const std::string& className,
                     const std::string& message) {
    errors.Append(componentPath, message);
    const std::string box = ErrorLog::ErrorBoxText(className, message);
    // Standard error gets the text in any case, so it survives an error log that cannot be
    // written.
    std::cerr << utf8::EscapeControls(box) << std::endl;
    // Comes last, so the error log and standard error have had their turn whatever the callback
    // does.
    if (errorBox) errorBox(box);
}
}  // namespace

void ServerApplication::HandleException(const std::string& componentPath, const std::exception& e) {
    ReportException(errors_, OnErrorBox, componentPath, ExceptionClassName(e), e.what());
}

void ServerApplication::HandleUnknownException(const std::string& componentPath) {
    // There is no object to ask for a class name or message, so fixed texts stand in for both.
    ReportException(errors_, OnErrorBox, componentPath, "unknown exception",
                    "an exception that is not a std::exception");
}

void ServerApplication::HandleEscapedException(const QObject* receiver, const std::exception* e) {
    const std::string path = ComponentPathOf(receiver);
    if (e)
        HandleException(path, *e);
    else
        HandleUnknownException(path);
}

// The time is taken here and not when the line is shown, so a line that waits for the main thread
// still carries the moment it was logged.
void ServerApplication::MainLog(const std::string& text, TColor color) {
    // No limit here: only the data module's writer empties the list.
    std::string line = logclock::TimeText() + " :: " + text;
    PostToMainThread(&Log, [this, line = std::move(line), color] {
        if (dm_ && dm_->OnLine) dm_->OnLine(line, color);
        Log.Append(line, color);
    });
}

// One leading "-", "/" or "\" is removed only from an argument that holds "=", and what follows
// the "=" is ignored. "AutoStart" and "/autostart=1" match; "-autostart" and "--autostart=1" do
// not.
bool ServerApplication::WantsAutostart(const std::vector<std::string>& args) {
    for (std::string a : args) {
        for (char& c : a)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        std::string name;
        const auto eq = a.find('=');
        if (eq == std::string::npos) {
            name = a;  // taken whole: nothing is removed
        } else {
            name = a.substr(0, eq);
            if (!name.empty() && (name[0] == '-' || name[0] == '/' || name[0] == '\\'))
                name.erase(0, 1);
        }
        if (name == "autostart") return true;
    }
    return false;
}

// One try spans all steps: the first exception that reaches it is reported and skips the rest, and
// Start returns normally. A bad port does not get this far, since BoundIPtoServer handles it
// itself.
void ServerApplication::Start(const std::vector<std::string>& args) {
    WindowSteps& window = Window();
    try {
        FillBindingLists();
        window.BindingListsFilled();
        LoadSettings();
        window.SettingsLoaded();
        SetDMEnvironment();
        window.EnvironmentSet();
        BoundIPtoServer();
        ProcessCommandLine(args);
        dm_->CreateGlobalDBconnection();
        LoadPeripherals();
    } catch (const std::exception& e) {
        HandleException(">frmMain", e);
    }
}

// Turns true once a first catalogue answer has been handled, whether or not it brought any
// devices.
bool ServerApplication::CatalogueLoaded() const {
    return catalogueLoaded_;
}

void ServerApplication::FillBindingLists() {
    // The loopback address stands first, and the search keeps it from appearing twice when the
    // system lists it too.
    AddressList = {"127.0.0.1"};
    for (const auto& ip : net::LocalIPv4Addresses())
        if (std::find(AddressList.begin(), AddressList.end(), ip) == AddressList.end())
            AddressList.push_back(ip);
    // Runs parallel to AddressList: the same index means the same address, so the two must change
    // together.
    Checked.assign(AddressList.size(), false);
}

// Tells a first start from a real problem. A missing file is harmless if it will be written at
// shutdown; otherwise the text is kept in settingsProblem_ and saving is switched off, so that a
// damaged or unreadable file is not overwritten with defaults.
void ServerApplication::ReportSettingsFile() {
    const IniFile::Diagnosis d = ini_->Diagnose();
    if (d.problem.empty()) return;
    std::string text = "Settings file " + settingsPath_ + " " + d.problem;
    TColor color = clr::Red;
    if (d.missing && SaveSettingsOnShutdown) {
        // The first start in the program's own folder: the defaults, written at shutdown.
        text += ": default settings used; the file is written at shutdown";
        color = clr::Orange;
    } else {
        settingsProblem_ = text;
        if (SaveSettingsOnShutdown) {
            // Left as it was found, for the administrator to mend.
            SaveSettingsOnShutdown = false;
            text += "; it is not written at shutdown";
        }
    }
    std::cerr << "kvt-server: " << utf8::EscapeControls(text) << std::endl;
    MainLog(text, color);
}

void ServerApplication::LoadSettings() {
    // Has to come first, because Load turns an unreadable file into an empty document without a
    // word.
    ReportSettingsFile();
    // One document serves all reads below, so the values belong to the same state of the file.
    const IniDocument ini = ini_->Load();
    PortText = ini.ReadString("Settings", "Port", PortText);
    // IPs tells how many numbered keys to read: 2 reads IP1 and IP2. An address this machine does
    // not have now is passed over.
    const int ips = ini.ReadInteger("Settings", "IPs", 0);
    for (int i = 1; i <= ips; ++i) {
        const std::string ip = ini.ReadString("Settings", "IP" + std::to_string(i), "");
        const auto it = std::find(AddressList.begin(), AddressList.end(), ip);
        if (it != AddressList.end()) Checked[std::size_t(it - AddressList.begin())] = true;
    }
    TzrTCPServer& s = dm_->zrServer();
    const int exCount = ini.ReadInteger("IgnoredException", "ExCount", 0);
    for (int i = 1; i <= exCount; ++i)
        s.IgnoredExceptionList.push_back(
            ini.ReadString("IgnoredException", "Ex" + std::to_string(i), ""));
    // The present value serves as the default here and for the connection limits below, so a
    // missing key changes nothing.
    Top = ini.ReadInteger("Placement", "Top", Top);
    Left = ini.ReadInteger("Placement", "Left", Left);
    GHost = ini.ReadString("Settings", "Host", "");
    s.LogzrServer = ini.ReadBool("Log", "LogzrServer", false);
    s.LogClientCore = ini.ReadBool("Log", "LogClientCore", false);
    s.LogDatabaseCore = ini.ReadBool("Log", "LogDatabaseCore", false);
    s.LogCommunicationProtocol = ini.ReadBool("Log", "LogCommunicationProtocol", false);
    s.LogCountTimer = ini.ReadBool("Log", "LogCountTimer", false);
    s.MaxConnections = ini.ReadInteger("Settings", "MaxConnections", s.MaxConnections);
    s.MaxUnregistered = ini.ReadInteger("Settings", "MaxUnregistered", s.MaxUnregistered);
    s.LogTickStatistics = ini.ReadBool("Log", "LogTickStatistics", false);
    tFDbConnectionsParams& db = s.DBparams();
    db.DatabasePath = ini.ReadString("Database Settings", "name", "");
    db.DbUserName = ini.ReadString("Database Settings", "user", "");
    db.DbPassword = ini.ReadString("Database Settings", "pwd", "");
    db.DbCharSet = ini.ReadString("Database Settings", "charSet", "");
    db.DbServerName = ini.ReadString("Database Settings", "serverName", "");
    db.DbPort = ini.ReadInteger("Database Settings", "port", 0);
    const int maxOperations =
        ReadPositive(ini, "Database Settings", "maxOperations", TzrTCPServer::kDefaultDbOperations);
    s.DbGate().SetLimit(maxOperations);
    // Attaches that wait on the network: room for every operation the gate lets run, twice.
    FbConnection::AllowPendingAttaches(2 * maxOperations);
    // The key is in seconds and the budget in milliseconds: 25 becomes 25000.
    s.ShutdownBudgetMs = 1000 * ReadPositive(ini, "Database Settings", "shutdownSeconds", 25);
    db.ConnectTimeoutSeconds = ReadPositive(ini, "Database Settings", "connectTimeout", 10);
    db.OperationTimeoutSeconds = ReadPositive(ini, "Database Settings", "operationTimeout", 30);
    db.KeepStatements = ini.ReadBool("Database Settings", "keepStatements", true);
    // Zero is a valid number here, so ReadPositive does not fit; only a negative value is reported
    // and replaced by 0.
    const int attachments = ini.ReadInteger("Database Settings", "attachments", 0);
    if (attachments < 0)
        MainLog("Database Settings :: attachments " + std::to_string(attachments) +
                    " neplatne, pouzito 0",
                clr::Red);
    // Must precede LoadGroupCommit, which asks the server for its number of attachments.
    s.SetAttachments(std::max(attachments, 0));
    LoadGroupCommit(ini);
    s.TakeOverStale = ini.ReadBool("Settings", "TakeOverStale", false);
    LoadClusterSettings(ini);
    // Follows the database parameters, which are all filled in by now.
    s.CreateGlobalDB();
}

void ServerApplication::LoadGroupCommit(const IniDocument& ini) {
    TzrTCPServer& s = dm_->zrServer();
    int ms = ini.ReadInteger("Database Settings", "groupCommitMs", 0);
    // Set right before groupCommit is read, whose default is ms > 0: a window out of range
    // therefore cannot switch group commit on.
    if (ms < 0 || ms > kMostGroupCommitMs) {
        MainLog("Database Settings :: groupCommitMs " + std::to_string(ms) + " neplatne (0 az " +
                    std::to_string(kMostGroupCommitMs) + "), pouzito 0",
                clr::Red);
        ms = 0;
    }
    // A settings file of an earlier version turns group commit on with its window alone.
    bool on = ini.ReadBool("Database Settings", "groupCommit", ms > 0);
    if (on && s.Attachments() == 0) {
        MainLog(
            "Database Settings :: group commit needs attachments of at least 1 :: every "
            "passage commits alone",
            clr::Red);
        on = false;
    }
    if (!on) {
        // nullopt switches group commit off, while a window of 0 ms leaves it on without an extra
        // wait.
        s.SetGroupCommit(std::nullopt);
        return;
    }
    s.SetGroupCommit(std::chrono::milliseconds(ms));
    MainLog(
        "Database Settings :: group commit: a passage commits at once when no commit runs, "
        "those that arrive meanwhile share the next one" +
            (ms > 0 ? " (each waiting " + std::to_string(ms) + " ms more)" : std::string()),
        clr::Green);
}

// The proxy sources are set even without a Node, since a single server can stand behind a balancer
// too.
void ServerApplication::LoadClusterSettings(const IniDocument& ini) {
    TzrTCPServer& s = dm_->zrServer();
    const std::string proxy = ini.ReadString("Cluster", "ProxyProtocol", "");
    try {
        // "0" is the same as no balancer at all.
        s.TcpServer().SetProxySources(proxy == "0" ? std::vector<std::string>{}
                                                   : net::ParseProxySources(proxy));
    } catch (const std::invalid_argument& e) {
        // A value that does not parse throws before SetProxySources is called, so the sources stay
        // as they were.
        MainLog("Cluster :: ProxyProtocol " + std::string(e.what()) + " :: no PROXY header read",
                clr::Red);
    }
    TClusterSettings cluster;
    cluster.node = ini.ReadString("Cluster", "Node", "");
    if (cluster.node.empty()) return;  // a single server, exactly as without the section
    // size counts bytes, so a name with accented UTF-8 letters reaches the limit with fewer
    // characters.
    if (cluster.node.size() > 63) {
        MainLog("Cluster :: Node is longer than 63 characters :: running as a single server",
                clr::Red);
        return;
    }
    cluster.leaseSeconds = ReadPositive(ini, "Cluster", "LeaseSeconds", 15);
    // OnStartRefused is looked up when the refusal comes, so it may be assigned after the settings
    // are loaded.
    s.OnClusterRefused = [this](const std::string& text) {
        if (OnStartRefused) OnStartRefused(text);
    };
    s.SetCluster(cluster);
}

// Zero and negative numbers are reported and replaced by def. Text that is no integer gives def
// without a message, because ReadInteger has already replaced it.
int ServerApplication::ReadPositive(const IniDocument& ini, const std::string& section,
                                    const std::string& key, int def) {
    const int value = ini.ReadInteger(section, key, def);
    if (value >= 1) return value;
    MainLog(section + " :: " + key + " " + std::to_string(value) + " neplatne, pouzito " +
                std::to_string(def),
            clr::Red);
    return def;
}

void ServerApplication::SetDMEnvironment() {
    const auto now = logclock::Now();
    // The axis counts milliseconds since the epoch and starts out three minutes wide, 180000 units
    // from now.
    const double x = double(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    Chart.SetAxis(x, x + 3 * 60 * 1000);
    // Hands out pointers to this object's own members; UnsetDMEnvironment has to take them back
    // before the members go.
    dm_->SetDisplay(&Log, &NotAssigned, &Devices, &ConnectionLabel, &Chart);
}

void ServerApplication::UnsetDMEnvironment() {
    MainLog("DM unset enviroment", clr::Red);
    // The window is told first, while the data module still holds the displays.
    Window().EnvironmentUnset();
    dm_->SetDisplay(nullptr, nullptr, nullptr, nullptr, nullptr);
}

void ServerApplication::BoundIPtoServer() {
    Window().ControlsToSettings();
    TzrTCPServer& s = dm_->zrServer();
    // Cleared before the port is checked, so a bad port leaves no binding behind, not even one
    // from an earlier call.
    s.Bindings().clear();
    try {
        long long port = 0;
        const char* b = PortText.data();
        const char* e = b + PortText.size();
        // from_chars takes neither blanks nor a "+", and r.ptr != e catches trailing text such as
        // "80a".
        const auto r = std::from_chars(b, e, port);
        // 0 would listen on a port of the system's choice, and a larger number would wrap.
        if (PortText.empty() || r.ec != std::errc() || r.ptr != e || port < 1 || port > 65535)
            throw std::invalid_argument("[Settings] Port '" + PortText + "' in " + settingsPath_ +
                                        " is not a port number (1 to 65535)");
        const auto p16 = std::uint16_t(port);
        s.SetDefaultPort(p16);
        for (std::size_t i = 0; i < AddressList.size(); ++i)
            if (Checked[i]) s.Bindings().push_back({AddressList[i], p16});
    } catch (const std::exception& ex) {
        MainLog("BoundIPtoServer :: Server not bounded IP", clr::Red);
        MainLog(ex.what(), clr::Red);
    }
}

// Without the autostart argument the addresses stay bound in the settings only and the server is
// not activated here.
void ServerApplication::ProcessCommandLine(const std::vector<std::string>& args) {
    if (!WantsAutostart(args)) return;
    dm_->zrServer().SetActive(true);
    Window().ServerStarted();
}

void ServerApplication::LoadPeripherals() {
    // Read on a database worker, shown here: a database that does not answer must not hold
    // the start-up (and with it the window, the tick and the signals) still.
    TDBGlobalCore* core = dm_->DBcore_DMGlobal.get();
    // Counted on the main thread, so the worker never has to touch Devices.
    const int columns = Devices.ColumnCount();
    const bool posted = dm_->zrServer().DbWorkers().Post([this, core, columns] {
        // The capture is evaluated on the worker, so the slow ReadCatalogue runs there and only
        // its finished result crosses to the main thread. core is a plain pointer and has to live
        // until the read is done.
        PostToMainThread(&Devices, [this, catalogue = core->ReadCatalogue(columns)] {
            ShowCatalogue(catalogue);
        });
    });
    // When the workers take no job, an empty catalogue goes the same way as an answer would.
    if (!posted) ShowCatalogue(TCatalogue{});
}

void ServerApplication::ShowCatalogue(const TCatalogue& catalogue) {
    // The answer may come after the shutdown has freed the core: then nobody waits for it.
    TDBGlobalCore* core = dm_->DBcore_DMGlobal.get();
    if (!core) return;
    // Keeps the result of FillList, so an exception in a later step of the try does not by itself
    // cause another read.
    bool loaded = false;
    try {
        DeviceListLoader loader(Devices);
        loaded = core->FillList(catalogue, loader);
        // Said once: the list is read again until it loads (below).
        if (!loaded && catalogueAttempts_ == 0 && OnMessageBox)
            OnMessageBox("Problem s Databazovym pripojenim");
        Window().PeripheralsLoaded();
        ResetDeviceColumns();
        dm_->BindEarlyRegistrations();
    } catch (const std::exception& e) {
        HandleException(">frmMain", e);
    }
    // Set after a failed attempt as well: it says that an answer was handled, not that it was
    // good.
    catalogueLoaded_ = true;
    ++catalogueAttempts_;
    if (loaded) {
        if (catalogueAttempts_ > 1)
            CatalogueLog("Device catalogue :: loaded at attempt " +
                             std::to_string(catalogueAttempts_) +
                             " :: devices: " + std::to_string(Devices.RowCount()),
                         clr::Green);
        return;
    }
    // A database that was down at the start must not leave the list empty for as long as
    // the program runs: it is read again, each time after a longer pause (up to a minute).
    if (shutDown_) return;
    // The pause doubles with each failure: attempt 1 shifts by 0, attempt 2 by 1, attempt 3 by 2.
    // The shift stops at 5, so it cannot overflow however long the database is away, and the
    // result is cut to kCataloguePauseMaxS.
    const int pause =
        std::min(kCataloguePauseMaxS, kCataloguePauseS << std::min(catalogueAttempts_ - 1, 5));
    // catalogueAttempts_ already includes the failed attempt, so the next one is one higher.
    CatalogueLog("Device catalogue :: not loaded :: attempt " +
                     std::to_string(catalogueAttempts_ + 1) + " in " + std::to_string(pause) + " s",
                 clr::Red);
    // With Devices as its context the timer is dropped if Devices is destroyed first. The flag is
    // tested again inside because the shutdown may have begun during the pause.
    QTimer::singleShot(std::chrono::seconds(pause), &Devices, [this] {
        if (!shutDown_) LoadPeripherals();
    });
}

void ServerApplication::CatalogueLog(const std::string& text, TColor color) {
    MainLog(text, color);
    // A site that reads only the server log must see the device list missing, too.
    if (dm_->HasServer()) dm_->zrServer().LogToFile(text);
}

// Gives every row its starting state, not connected and nothing known. Rows that lack one of the
// columns are left alone there.
void ServerApplication::ResetDeviceColumns() {
    for (int i = 0; i < Devices.RowCount(); ++i) {
        const DeviceRowRef row = Devices.Row(i);
        for (const auto& [column, text] : {std::pair{DeviceColumn::Connected, "0"},
                                           {DeviceColumn::State, "-"},
                                           {DeviceColumn::Info, "-"}})
            if (row->Has(column)) Devices.SetText(row, column, text);
    }
}

void ServerApplication::SaveSettings() {
    // ReportSettingsFile switches this off when the file was found in a bad state.
    if (!SaveSettingsOnShutdown) return;
    Window().ControlsToSettings();
    const tFDbConnectionsParams& db = dm_->zrServer().DBparams();
    // All keys go into a single Update, so the file is replaced once. Keys that are only read,
    // such as the password, the time limits and the log switches, stay as the administrator typed
    // them.
    ini_->Update([&](IniDocument& ini) {
        ini.WriteString("Settings", "Port", PortText);
        int n = 0;
        // Ticked addresses are numbered without gaps: the first and third of the list become IP1
        // and IP2. If three were ticked before, the old IP3 stays in the file, but IPs is now 2
        // and it is not read.
        for (std::size_t i = 0; i < AddressList.size(); ++i)
            if (Checked[i]) ini.WriteString("Settings", "IP" + std::to_string(++n), AddressList[i]);
        ini.WriteInteger("Settings", "IPs", n);
        ini.WriteInteger("Placement", "Top", Top);
        ini.WriteInteger("Placement", "Left", Left);
        ini.WriteString("Settings", "Host", GHost);
        ini.WriteString("Database Settings", "name", db.DatabasePath);
        ini.WriteString("Database Settings", "user", db.DbUserName);
        ini.WriteString("Database Settings", "charSet", db.DbCharSet);
        ini.WriteString("Database Settings", "serverName", db.DbServerName);
        ini.WriteInteger("Database Settings", "port", db.DbPort);
    });
}

// Does nothing once Shutdown has freed the server.
void ServerApplication::ReopenLogs() {
    // The error log opens its file for every line and needs nothing.
    if (dm_->HasServer()) dm_->zrServer().ReopenLogs();
}

bool ServerApplication::Shutdown() {
    // The flag is set before the first step, so a second call, from the destructor or from within
    // a step, does not run the steps again and returns the result so far.
    if (shutDown_) return shutdownOk_;
    shutDown_ = true;
    // A failed step (a full disk under the settings file, say) must not cost the terminals
    // their disconnect demand: every step runs, and the failure is reported and remembered.
    const auto step = [this](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            shutdownOk_ = false;
            HandleException(">frmMain", e);
        }
    };
    if (dm_->HasServer()) {
        TzrTCPServer& s = dm_->zrServer();
        // The order matters: listening stops first so that no new terminals arrive, the settings
        // are saved while the server still holds the database parameters, the clients are asked to
        // disconnect before the hard stop, and the server is freed last because the steps before
        // it use it.
        step([&] { s.StopListening(); });
        step([&] { UnsetDMEnvironment(); });
        step([&] { SaveSettings(); });
        step([&] { s.SendDemandToDisconnectClients(); });
        step([&] { s.StopServerHard(); });
        step([&] { dm_->FreeServer(); });
    }
    // Released only after the steps, because SaveSettings writes through it.
    ini_.reset();
    // Lines still on their way to the log are printed before the program ends.
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
    // False when at least one step threw.
    return shutdownOk_;
}
