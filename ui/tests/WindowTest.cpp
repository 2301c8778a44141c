// The whole window against a real server: the sample database through the embedded engine,
// the program's start-up from a settings file, and terminals on loopback.
#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QSignalSpy>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "app/IniFile.h"
#include "common/Utf8.h"
#include "database/tests/DbTestSupport.h"
#include "server/tests/TestTerminal.h"
#include "tests/support/ReservedPort.h"
#include "tests/support/ScratchFolder.h"
#include "ui/Colors.h"
#include "ui/Dialogs.h"
#include "ui/Led.h"
#include "ui/UClient.h"
#include "ui/UMain.h"

using namespace testsupport;

namespace {

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::string Commas(const std::vector<int>& widths) {
    std::string text;
    for (std::size_t i = 0; i < widths.size(); ++i)
        text += (i ? "," : "") + std::to_string(widths[i]);
    return text;
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        const tFDbConnectionsParams db = database.Params();
        std::ofstream(home / "kvt-server.ini")
            << "[Settings]\nPort=" << reserved.Port() << "\nIPs=1\nIP1=127.0.0.1\n"
            << "[Log]\nLogClientCore=1\n"
            << "[Database Settings]\nname=" << db.DatabasePath << "\nuser=" << db.DbUserName
            << "\npwd=" << db.DbPassword << "\ncharSet=" << db.DbCharSet
            << "\nserverName=" << db.DbServerName << "\nport=" << db.DbPort << "\n";
        dialogs::SetHook([this](const dialogs::Request& r) -> std::optional<QString> {
            boxes.push_back(r);
            if (r.kind != dialogs::Kind::Input || answers.empty()) return std::nullopt;
            auto a = answers.front();
            answers.pop_front();
            return a;
        });
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    void TearDown() override {
        Stop();
        dialogs::SetHook(nullptr);
    }

    // The program's start on the settings file in home, listening, with its catalogue shown.
    void Start() {
        app = std::make_unique<ServerApplication>(home.Dir(), "kvt-server.ini");
        window = std::make_unique<TfrmMain>(*app, std::vector<std::string>{"autostart"});
        window->show();
        ASSERT_TRUE(app->DM().zrServer().Active());
        port = app->DM().zrServer().BoundPorts().at(0);
        // The catalogue is read on a database worker and shown when it is back.
        ASSERT_TRUE(WaitFor(
            [&] {
                QCoreApplication::processEvents();
                return app->CatalogueLoaded();
            },
            15000));
        ASSERT_GT(app->Devices.RowCount(), 10);
    }
    // The program's end: the window goes first, as after it has closed.
    void Stop() {
        window.reset();
        app.reset();
    }

    int RowIndex(int id) const {
        for (int i = 0; i < app->Devices.RowCount(); ++i)
            if (app->Devices.Row(i)->id == std::to_string(id)) return i;
        return -1;
    }
    QModelIndex Cell(int id, int column) const {
        return window->ListView1->model()->index(RowIndex(id), column);
    }
    // A press of the given button on a device's row, as the operator does it.
    void PressRow(int id, Qt::MouseButton button = Qt::RightButton) {
        const QRect r = window->ListView1->visualRect(Cell(id, 0));
        QTest::mouseClick(window->ListView1->viewport(), button, {}, r.center());
    }
    std::unique_ptr<TestTerminal> Register(int id, const std::string& data = "Jan") {
        auto t = std::make_unique<TestTerminal>(port);
        t->Send(std::uint16_t(id), "PR", data);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return app->Devices.Row(RowIndex(id))->connected == "-1"; }, 10000));
        EXPECT_TRUE(t->ReadCmd("OK"));
        return t;
    }
    std::vector<std::string> BoxTexts(dialogs::Kind kind) const {
        std::vector<std::string> out;
        for (const auto& b : boxes)
            if (b.kind == kind) out.push_back(b.text.toStdString());
        return out;
    }
    std::filesystem::path Settings() const { return home / "kvt-server.ini"; }
    std::vector<int> Widths() const {
        const QHeaderView* header = window->ListView1->horizontalHeader();
        std::vector<int> widths;
        for (int c = 0; c < header->count(); ++c) widths.push_back(header->sectionSize(c));
        return widths;
    }
    // Lets the list react to a resize of the window, which reaches it queued.
    void ResizeWindow(int wider, int taller) {
        const QSize before = window->ListView1->size();
        window->resize(window->width() + wider, window->height() + taller);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->ListView1->size() != before; }));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    bool LogHas(const std::string& text, TColor color) const {
        for (int i = 0; i < app->Log.Count(); ++i) {
            const auto& line = app->Log.At(i);
            if (line.color == color && line.text.size() >= text.size() &&
                line.text.compare(line.text.size() - text.size(), text.size(), text) == 0)
                return true;
        }
        return false;
    }

    TestDatabase database{TestDatabase::Where::Embedded, TestDatabase::Content::SampleData};
    ScratchFolder home;
    const ReservedPort reserved;
    std::deque<QString> answers;
    std::vector<dialogs::Request> boxes;
    std::unique_ptr<ServerApplication> app;
    std::unique_ptr<TfrmMain> window;
    std::uint16_t port = 0;
};

}  // namespace

TEST_F(Window, StartsInTheDesignedState) {
    EXPECT_EQ(window->windowTitle(), "zrKVT Server :: ver. 1.3.1 - 26.03.2010");
    EXPECT_EQ(window->PageControl1->currentWidget(), window->tsMain);
    EXPECT_EQ(window->PageControl1->count(), 5);
    EXPECT_FALSE(window->Panel3->isVisible());  // the first show hid it
    EXPECT_FALSE(window->actZobrazUnrecognized->isChecked());
    EXPECT_TRUE(window->actRezimuVizualni->isChecked());
    ASSERT_TRUE(window->ActualListItem());
    EXPECT_EQ(window->ActualListItem(), app->Devices.Row(0));
    EXPECT_EQ(window->lblConnCount->text(), "0");
    // Online: the binding controls and the option tab are disabled.
    EXPECT_FALSE(window->edPort->isEnabled());
    EXPECT_FALSE(window->lbIPs->isEnabled());
    EXPECT_FALSE(window->PageControl1->isTabEnabled(3));
    EXPECT_EQ(window->lbIPs->item(0)->text(), "127.0.0.1");
    EXPECT_EQ(window->lbIPs->item(0)->checkState(), Qt::Checked);
    // The indicator blinks green while the server listens.
    QSignalSpy ticks(window->TimerServer, &QTimer::timeout);
    ASSERT_TRUE(ticks.wait(3000));
    const bool lit = window->ledServer->Active();
    EXPECT_EQ(window->ledServer->Color(), clr::Lime);
    ASSERT_TRUE(ticks.wait(3000));
    EXPECT_NE(window->ledServer->Active(), lit);
    // The chart and the unrecognised panel commands.
    window->actZobrazitGraf->trigger();
    EXPECT_EQ(window->PageControl1->currentWidget(), window->tsChart);
    window->actZobrazUnrecognized->trigger();  // from another tab too
    EXPECT_FALSE(window->Panel3->isHidden());
    EXPECT_TRUE(window->actZobrazUnrecognized->isChecked());
    window->actZobrazUnrecognized->trigger();
    EXPECT_TRUE(window->Panel3->isHidden());
    EXPECT_FALSE(window->actZobrazUnrecognized->isChecked());
}

TEST_F(Window, RegisteredRowTurnsGreenAndTheModelsStaySound) {
    QAbstractItemModelTester devices(&app->Devices,
                                     QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester log(&app->Log, QAbstractItemModelTester::FailureReportingMode::Fatal);
    auto t = Register(3);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->lblConnCount->text() == "Connected: 1"; }));
    // The painted "Connected" cell is light green; the same cell of an idle row is not.
    const auto cellColour = [&](int id) {
        const QImage image = window->ListView1->viewport()->grab().toImage();
        const QRect r = window->ListView1->visualRect(Cell(id, 5));
        return image.pixelColor(r.right() - 2, r.center().y());
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return cellColour(3) == ToQColor(clr::LightGreen); }));
    EXPECT_NE(cellColour(2), ToQColor(clr::LightGreen));
    t->Close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return cellColour(3) != ToQColor(clr::LightGreen); }, 10000));
}

TEST_F(Window, PopupCommandsReachTheTerminalWithTheServersIdentifier) {
    auto t = Register(3);
    PressRow(3);
    EXPECT_EQ(window->ActualListItem()->id, "3");
    EXPECT_EQ(window->lblAlias->text().toStdString(), window->ActualListItem()->caption);
    const auto next = [&] {
        auto f = t->Read(5000);
        while (f && (f->cmd == "EE")) f = t->Read(5000);
        return f;
    };
    const auto expectFrame = [&](const std::string& cmd, const std::string& data) {
        const auto f = next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->cmd, cmd);
        EXPECT_EQ(f->data, data);
        EXPECT_EQ(f->id, 10);
    };
    const DeviceRowRef row = window->ActualListItem();
    window->pmActBlockDevice->trigger();
    expectFrame("BT", "Server block device");
    EXPECT_TRUE(app->Devices.Blocked(row));  // the web console shows what the window sent
    window->pmActUnBlockDevice->trigger();
    expectFrame("BF", "Server block device");
    EXPECT_FALSE(app->Devices.Blocked(row));
    // Universal Msg: typed text and command; then both boxes cancelled: "" with "M"; then a
    // command of three letters, which sends nothing.
    answers = {"Porada v 10:00", "ZP"};
    window->pmUniversalMsg->trigger();
    expectFrame("ZP", "Porada v 10:00");
    window->pmUniversalMsg->trigger();
    expectFrame("M", "");
    answers = {"x", "ABC"};
    window->pmUniversalMsg->trigger();
    window->pmActBlockDevice->trigger();
    expectFrame("BT", "Server block device");  // nothing came before it
    std::vector<std::string> prompts;
    for (const auto& b : boxes)
        if (b.kind == dialogs::Kind::Input)
            prompts.push_back(b.title.toStdString() + "/" + b.text.toStdString() + "/" +
                              b.defaultText.toStdString());
    ASSERT_EQ(prompts.size(), 6u);
    EXPECT_EQ(prompts[0], "Universal Msg/Vlozte zpravu:/");
    EXPECT_EQ(prompts[1], "Universal Msg/Vlozte command:/M");
    // The connection's identity in decimal.
    window->pmUkContext->trigger();
    const std::string ctx = std::to_string(app->Devices.BoundContext(window->ActualListItem()));
    EXPECT_EQ(BoxTexts(dialogs::Kind::Message), std::vector<std::string>{ctx});
}

TEST_F(Window, ContextCheckForARowWithoutTerminal) {
    auto t = Register(3);
    PressRow(2, Qt::LeftButton);
    EXPECT_EQ(window->ActualListItem()->id, "2");
    for (QAction* a : {window->pmActBlockDevice, window->pmUniversalMsg, window->pmLogDatabase,
                       window->pmShow, window->pmClientForm})
        a->trigger();
    EXPECT_EQ(BoxTexts(dialogs::Kind::Message),
              std::vector<std::string>(5, "Teto periferii neni prirazen zadny Context"));
    EXPECT_TRUE(BoxTexts(dialogs::Kind::Input).empty());
    // The terminal got nothing: the first frame it reads is the block that follows.
    PressRow(3);
    window->pmActBlockDevice->trigger();
    auto f = t->Read(5000);
    while (f && f->cmd == "EE") f = t->Read(5000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, "BT");
    // A press on empty space under the last row leaves the actual row as it was.
    app->Devices.ClearRows();
    app->Devices.AddRow("A", {"1", "1", "0", "T", "0", "-", "-", "-"});
    const DeviceRowRef b = app->Devices.AddRow("B", {"2", "1", "0", "T", "0", "-", "-", "-"});
    PressRow(2, Qt::LeftButton);
    EXPECT_EQ(window->ActualListItem(), b);
    QTest::mouseClick(window->ListView1->viewport(), Qt::RightButton, {},
                      QPoint(5, window->ListView1->viewport()->height() - 2));
    EXPECT_EQ(window->ActualListItem(), b);
}

TEST_F(Window, LogSwitchesOfTheClientCore) {
    auto t = Register(5);
    PressRow(5);
    window->pmLogDatabase->trigger();
    window->pmLogDatabase->trigger();
    window->pmLogClientCore->trigger();
    window->pmLogTimer->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return LogHas("client core database log change to: True", clr::Green) &&
               LogHas("client core database log change to: False", clr::Green) &&
               LogHas("client core log self change to: False", clr::Green) &&
               LogHas("client core log timer change to: True", clr::Green);
    }));
}

TEST_F(Window, DeviceWindowShowsItsTerminalsLinesAcrossReconnections) {
    auto t = Register(3);
    PressRow(3);
    window->pmClientForm->trigger();
    TfrmClient* client = window->DeviceWindow(window->ActualListItem());
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->isVisible());
    EXPECT_EQ(client->windowTitle(), "frmClient");
    EXPECT_EQ(client->parent(), window.get());
    LogListModel* lines = client->ListBox1Model();
    QAbstractItemModelTester tester(lines, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const auto has = [&](const std::string& part) {
        for (int i = 0; i < lines->Count(); ++i)
            if (lines->At(i).text.find(part) != std::string::npos) return true;
        return false;
    };
    t->Send(3, "OD", "Jana");
    EXPECT_TRUE(QTest::qWaitFor([&] { return has("Prisla zprava :: [3] (OD|Jana)"); }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return has("DB odeslal (OK|Odchod: Jana)"); }));
    // The LEDs start lit; a click switches the client core's database lines off.
    EXPECT_TRUE(client->LedLogDb->Active());
    EXPECT_EQ(client->LedLogDb->Color(), clr::LedGreen);
    QTest::mouseClick(client->LedLogDb, Qt::LeftButton);
    EXPECT_FALSE(client->LedLogDb->Active());
    bool dbLog = true;
    app->DM().zrServer().WithClientCore(client->FClientContext,
                                        [&](TClientCore& c) { dbLog = c.LogDatabaseCore(); });
    EXPECT_FALSE(dbLog);
    // Closing only hides it; the same window comes back.
    client->close();
    EXPECT_FALSE(client->isVisible());
    // The terminal leaves and comes back: the first lines after the new registration are
    // already in the window.
    t.reset();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return app->Devices.BoundContext(app->Devices.Row(RowIndex(3))) == 0; }, 10000));
    QTest::mouseClick(client->LedLogDb, Qt::LeftButton);  // no connection: only the LED
    EXPECT_TRUE(client->LedLogDb->Active());
    // The main thread does not run while the terminal registers and gets its answer, so the
    // window's list must be bound by the registration itself.
    auto again = std::make_unique<TestTerminal>(port);
    again->Send(3, "PR", "znovu");
    ASSERT_TRUE(again->ReadCmd("OK", 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return has("DB odeslal (OK|Příchod: znovu)"); }));
    PressRow(3);
    window->pmClientForm->trigger();
    EXPECT_EQ(window->DeviceWindow(window->ActualListItem()), client);
    EXPECT_TRUE(client->isVisible());
    EXPECT_EQ(client->FClientContext, app->Devices.BoundContext(window->ActualListItem()));
}

TEST_F(Window, ExceptionsOfTheMainThreadReachTheErrorLogAndTheErrorBox) {
    // A handler of the window's own timer throws: the application's last handler takes it.
    auto connection = QObject::connect(window->TimerServer, &QTimer::timeout, window.get(),
                                       [] { throw std::runtime_error("boom"); });
    const auto errorLog = home / "errorlog.txt";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return ReadText(errorLog).find(">TimerServer>frmMain :: E: boom") != std::string::npos;
        },
        5000));
    QObject::disconnect(connection);
    const auto errors = BoxTexts(dialogs::Kind::Error);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "std::runtime_error:: application exception :: boom"),
              errors.end());
    // A pop-up command on a connection that has gone: one line, one box, and the window goes
    // on working.
    auto t = Register(4);
    PressRow(4);
    const std::uint64_t ctx = app->Devices.BoundContext(window->ActualListItem());
    t->Close();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return app->Devices.BoundContext(window->ActualListItem()) == 0; }, 10000));
    ASSERT_FALSE(app->DM().zrServer().WithClientCore(ctx, [](TClientCore&) {}));
    app->Devices.Bind(window->ActualListItem(), ctx);  // as if the row had not heard yet
    boxes.clear();
    window->pmActBlockDevice->trigger();
    EXPECT_NE(ReadText(errorLog).find(">pmActBlockDevice>frmMain :: E: "), std::string::npos);
    ASSERT_EQ(BoxTexts(dialogs::Kind::Error).size(), 1u);
    EXPECT_EQ(BoxTexts(dialogs::Kind::Error)[0].rfind(
                  "std::runtime_error:: application exception :: ", 0),
              0u);
    window->actZobrazitGraf->trigger();
    EXPECT_EQ(window->PageControl1->currentWidget(), window->tsChart);
}

TEST_F(Window, KonecAnswersThePassageUnderWayBeforeTheDemandToGo) {
    // Every passage takes 1.5 s: "Konec.." comes while one is under way.
    database.Run(TimedPassageScript(1500));
    auto t = Register(4);
    t->Send(4, "PR", "pri konci");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return database.Scalar(
                       "SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND "
                       "MON$SQL_TEXT STARTING WITH 'SELECT * FROM f_prechod'") != "0";
        },
        10000));
    auto frames = std::async(std::launch::async, [&] {
        std::vector<std::string> seen;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (const auto f = t->Read(100))
                seen.push_back(f->cmd + "|" + f->data);
            else if (t->Link().PeerClosed())
                break;
        }
        return seen;
    });
    window->actKonec->trigger();
    window.reset();  // the program's end, as after the window has closed
    EXPECT_EQ(frames.get(), (std::vector<std::string>{"OK|pri konci", "SD|"}));
    EXPECT_EQ(database.Scalar("SELECT COUNT(*) FROM system_prechody WHERE data = 'pri konci'"),
              "1");
}

TEST_F(Window, StopStartAndTheAddressCheck) {
    // Stopping with no terminal; the binding controls come back.
    window->actZastavitServer->trigger();
    EXPECT_FALSE(app->DM().zrServer().Active());
    EXPECT_TRUE(window->edPort->isEnabled());
    EXPECT_TRUE(window->PageControl1->isTabEnabled(3));
    // No address checked: the red line and the error box, and nothing starts.
    window->lbIPs->item(0)->setCheckState(Qt::Unchecked);
    window->actSpustitServer->trigger();
    EXPECT_FALSE(app->DM().zrServer().Active());
    const std::string refusal = "Can't start server until you select at least one IP to bind to.";
    EXPECT_EQ(BoxTexts(dialogs::Kind::Error), std::vector<std::string>{refusal});
    EXPECT_TRUE(QTest::qWaitFor([&] { return LogHas(refusal, clr::Red); }));
    // A port beyond 16 bits is refused, not wrapped: 70000 would listen on 4464.
    window->lbIPs->item(0)->setCheckState(Qt::Checked);
    window->edPort->setText("70000");
    window->actSpustitServer->trigger();
    EXPECT_FALSE(app->DM().zrServer().Active());
    EXPECT_TRUE(app->DM().zrServer().Bindings().empty());
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return LogHas("[Settings] Port '70000' in " + (home / "kvt-server.ini").string() +
                          " is not a port number (1 to 65535)",
                      clr::Red);
    }));
    window->edPort->setText(QString::number(reserved.Port()));
    window->actSpustitServer->trigger();
    EXPECT_TRUE(app->DM().zrServer().Active());
    EXPECT_FALSE(window->edPort->isEnabled());
}

// Widths the operator gives the columns stay through every later resize of the list, a
// height-only one included; only the start shares the width out as designed.
TEST_F(Window, ColumnWidthsTheOperatorSetSurviveResizes) {
    QHeaderView* header = window->ListView1->horizontalHeader();
    QCoreApplication::processEvents();
    std::vector<int> widths;
    for (int c = 0; c < header->count(); ++c) {
        widths.push_back(45 + 9 * c);
        header->resizeSection(c, widths.back());  // what a drag of the column's edge does
    }
    const struct {
        const char* what;
        int wider, taller;
    } resizes[] = {{"taller", 0, 150},
                   {"shorter", 0, -90},
                   {"wider", 240, 0},
                   {"narrower", -320, 0},
                   {"both", 100, 60}};
    for (const auto& r : resizes) {
        SCOPED_TRACE(r.what);
        ASSERT_NO_FATAL_FAILURE(ResizeWindow(r.wider, r.taller));
        for (int c = 0; c < header->count(); ++c) EXPECT_EQ(header->sectionSize(c), widths[c]) << c;
    }
}

// The operator's widths reach the settings file once he stops changing them, or at the end
// when that comes first, with nothing else of the file changed; the next start shows them
// and keeps them through a resize of the window.
TEST_F(Window, ColumnWidthsTheOperatorSetOutliveARestart) {
    QHeaderView* header = window->ListView1->horizontalHeader();
    QCoreApplication::processEvents();
    const std::string before = ReadText(Settings());
    // A drag of each column's edge, pixel by pixel: nothing is written while it goes on.
    std::vector<int> dragged;
    for (int c = 0; c < header->count(); ++c) {
        dragged.push_back(40 + 11 * c);
        for (int w = header->sectionSize(c); w != dragged.back(); w += w < dragged.back() ? 1 : -1)
            header->resizeSection(c, w);
        header->resizeSection(c, dragged.back());
    }
    EXPECT_EQ(ReadText(Settings()), before);
    // Once the changes stop: the one key, in a section of its own after everything else.
    const std::string written = "\n[Placement]\nDeviceColumns=" + Commas(dragged) + "\n";
    ASSERT_TRUE(QTest::qWaitFor([&] { return ReadText(Settings()) == before + written; }, 10000));
    // Changed again, and the program ends at once: the end writes what was still waiting.
    std::vector<int> last = dragged;
    last[0] += 30;
    last[std::size_t(DeviceColumn::Info)] = 333;
    header->resizeSection(0, last[0]);
    header->resizeSection(int(DeviceColumn::Info), last[std::size_t(DeviceColumn::Info)]);
    Stop();
    const IniDocument saved(ReadText(Settings()));
    EXPECT_EQ(saved.ReadString("Placement", "DeviceColumns", ""), Commas(last));
    EXPECT_EQ(saved.ReadString("Settings", "Port", ""), std::to_string(reserved.Port()));
    EXPECT_EQ(saved.ReadString("Log", "LogClientCore", ""), "1");
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Widths(), last);
    ASSERT_NO_FATAL_FAILURE(ResizeWindow(200, 50));
    EXPECT_EQ(Widths(), last);
    ASSERT_NO_FATAL_FAILURE(ResizeWindow(-300, 0));
    EXPECT_EQ(Widths(), last);
}

// A stored value that cannot be the list's widths is named in a red line: the list starts
// with the designed widths, and the value, like every other key, stays in the file as the
// administrator left it.
TEST_F(Window, UnusableStoredColumnWidthsGiveTheDesignedOnes) {
    QCoreApplication::processEvents();
    const std::vector<int> designed = Widths();
    Stop();
    const std::string settled = ReadText(Settings());     // every key the end writes is there
    const std::string tail = ",20,20,100,40,30,300,210";  // seven good widths
    const struct {
        const char* what;
        std::string value;
        std::string problem;  // empty: no line
    } cases[] = {
        {"too few", "120,80,20", "expected 9 widths, found 3"},
        {"too many", "110,80" + tail + ",50", "expected 9 widths, found 10"},
        {"not a number", "110,abc" + tail, "\"abc\" is not a whole number of pixels"},
        {"a fraction", "110,80.5" + tail, "\"80.5\" is not a whole number of pixels"},
        {"hexadecimal", "0x6E,80" + tail, "\"0x6E\" is not a whole number of pixels"},
        {"a unit", "110px,80" + tail, "\"110px\" is not a whole number of pixels"},
        {"negative", "110,-80" + tail, "-80 is not a width from 8 to 5000 pixels"},
        {"zero", "0,80" + tail, "0 is not a width from 8 to 5000 pixels"},
        {"absurdly wide", "110,999999" + tail, "999999 is not a width from 8 to 5000 pixels"},
        {"beyond 32 bits", "110,99999999999999999999" + tail,
         "99999999999999999999 is not a width from 8 to 5000 pixels"},
        {"one left out", "110,," + tail.substr(1), "a width is empty"},
        {"separated by semicolons", "110;80;20;20;100;40;30;300;210", "expected 9 widths, found 1"},
        {"a control character", "110,80\x01" + tail, "\"80\\x01\" is not a whole number of pixels"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IniDocument doc(settled);
        doc.WriteString("Placement", "DeviceColumns", c.value);
        const std::string text = doc.Text();
        std::ofstream(Settings(), std::ios::binary | std::ios::trunc) << text;
        ASSERT_NO_FATAL_FAILURE(Start());
        EXPECT_EQ(Widths(), designed);
        if (c.problem.empty()) {
            for (int i = 0; i < app->Log.Count(); ++i)
                EXPECT_EQ(app->Log.At(i).text.find("DeviceColumns"), std::string::npos);
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] {
                return LogHas("[Placement] DeviceColumns '" + utf8::EscapeControls(c.value) +
                                  "' in " + Settings().string() + " is not used: " + c.problem +
                                  "; the designed widths are used",
                              clr::Red);
            }));
        }
        // Until the operator sets a width, the list shares a new width out as designed.
        ASSERT_NO_FATAL_FAILURE(ResizeWindow(120, 0));
        EXPECT_GT(Widths()[std::size_t(DeviceColumn::Info)],
                  designed[std::size_t(DeviceColumn::Info)]);
        ASSERT_NO_FATAL_FAILURE(ResizeWindow(-120, 0));
        EXPECT_EQ(Widths(), designed);
        Stop();
        EXPECT_EQ(ReadText(Settings()), text);
    }
}

// A cell that cannot show all of its text gives the whole text as a tooltip, escaped and
// as plain text; a cell that shows all of it gives none.
TEST_F(Window, ACutOffCellShowsItsWholeTextAsATooltip) {
    const DeviceRowRef row = app->Devices.Row(RowIndex(3));
    const std::string longText = "DB Err: " + std::string(120, 'x') + " konec";
    const struct {
        const char* what;
        int column;
        std::string text;
        std::string tooltip;  // empty: none
    } cases[] = {
        {"a cut Info cell", 7, longText, longText},
        {"a cell that fits", 6, "ok", ""},
        {"a cut cell with markup and a reordering mark", 7, "<b>tucne</b> \u202e" + longText,
         "<b>tucne</b> \\u202E" + longText},
    };
    window->ListView1->horizontalHeader()->resizeSection(7, 80);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app->Devices.SetText(row, DeviceColumn(c.column), c.text);
        const QModelIndex cell = Cell(3, c.column);
        window->ListView1->scrollTo(cell);
        const QPoint at = window->ListView1->visualRect(cell).center();
        QHelpEvent help(QEvent::ToolTip, at, window->ListView1->viewport()->mapToGlobal(at));
        QApplication::sendEvent(window->ListView1->viewport(), &help);
        if (c.tooltip.empty()) {
            EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000));
        } else {
            ASSERT_TRUE(QToolTip::isVisible());
            EXPECT_EQ(QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText().toStdString(),
                      c.tooltip);
        }
    }
    QToolTip::hideText();
}

// The pop-up's commands act on the row that is current, whether a press or the keyboard
// made it so.
TEST_F(Window, PopupCommandsActOnTheRowTheKeyboardMovedTo) {
    ASSERT_EQ(RowIndex(2), RowIndex(1) + 1);
    auto one = Register(1);
    auto two = Register(2);
    const auto next = [](TestTerminal& t) {
        auto f = t.Read(3000);
        while (f && f->cmd == "EE") f = t.Read(3000);
        return f;
    };
    PressRow(1, Qt::LeftButton);
    EXPECT_EQ(window->ActualListItem()->id, "1");
    window->ListView1->setFocus();
    QTest::keyClick(window->ListView1, Qt::Key_Down);
    EXPECT_EQ(window->ActualListItem()->id, "2");
    EXPECT_EQ(window->lblAlias->text().toStdString(), window->ActualListItem()->caption);
    // The context-menu key opens the pop-up over the current row; Unblock goes to device 2.
    const QPoint at = window->ListView1->visualRect(Cell(2, 0)).center();
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, at,
                              window->ListView1->viewport()->mapToGlobal(at));
    QApplication::sendEvent(window->ListView1->viewport(), &menuKey);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->PopupMenuItems->isVisible(); }));
    window->pmActUnBlockDevice->trigger();
    window->PopupMenuItems->hide();
    auto f = next(*two);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, "BF");
    // Back up: Block goes to device 1, which got nothing before it.
    QTest::keyClick(window->ListView1, Qt::Key_Up);
    EXPECT_EQ(window->ActualListItem()->id, "1");
    window->pmActBlockDevice->trigger();
    f = next(*one);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, "BT");
}

// Text from outside is shown escaped in every list of the window, as in the log files: it
// can neither reorder nor split what the operator reads.
TEST_F(Window, ListsShowTextThatCouldShapeALineEscaped) {
    const struct {
        std::string raw;
        const char* shown;
    } cases[] = {
        {"karta \u202e321", "karta \\u202E321"},
        {"a\u2066b\u2069c", "a\\u2066b\\u2069c"},
        {"a\u2028b\u0085c\u009b", "a\\u2028b\\u0085c\\u009B"},
        {"P\u0159\u00edchod", "P\u0159\u00edchod"},
    };
    const DeviceRowRef row = app->Devices.Row(RowIndex(3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        app->Devices.SetText(row, DeviceColumn::Info, c.raw);
        app->Log.Append(c.raw, clr::Green);
        const QModelIndex cell = Cell(3, 7);
        const auto* cells =
            qobject_cast<QStyledItemDelegate*>(window->ListView1->itemDelegateForIndex(cell));
        ASSERT_TRUE(cells);
        EXPECT_EQ(cells->displayText(cell.data(), QLocale()).toStdString(), c.shown);
        const QModelIndex line = app->Log.index(app->Log.Count() - 1);
        const auto* lines =
            qobject_cast<QStyledItemDelegate*>(window->lbProcesses->itemDelegateForIndex(line));
        ASSERT_TRUE(lines);
        EXPECT_EQ(lines->displayText(line.data(), QLocale()).toStdString(), c.shown);
    }
}
