// The window's parts on their own: the item models under a model tester, the device list's
// colour rules, the LED's painting, the port list and the About box.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/DisplayModels.h"
#include "app/ExceptionSafeApplication.h"
#include "ui/Colors.h"
#include "ui/Dialogs.h"
#include "ui/Led.h"
#include "ui/ServicePorts.h"
#include "ui/Uabout.h"

namespace {

// Collects what the model tester reports; a sound model reports nothing.
class ModelTesterMessages {
public:
    // Empties the list left by an earlier test, then keeps just the messages of the model tester's
    // category; other Qt messages are dropped while this object lives.
    ModelTesterMessages() {
        Messages().clear();
        previous_ =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext& c, const QString& text) {
                if (c.category && QString::fromLatin1(c.category).startsWith("qt.modeltest"))
                    Messages().push_back(text.toStdString());
            });
    }
    // Puts the former handler back, so later tests print their Qt messages as before.
    ~ModelTesterMessages() { qInstallMessageHandler(previous_); }
    // Static because Qt takes a plain function pointer as handler: the lambda can capture nothing
    // and has to reach the list without an object.
    static std::vector<std::string>& Messages() {
        static std::vector<std::string> m;
        return m;
    }

private:
    QtMessageHandler previous_;
};

}  // namespace

// The collector is declared before the model and the tester, so its handler is in place for the
// tester's first check and is removed after both are gone.
TEST(Models, DeviceListPassesTheModelTester) {
    ModelTesterMessages messages;
    DeviceListModel model(DeviceListModel::DefaultHeaders());
    // In Warning mode a broken model rule becomes a log message instead of a test failure, which
    // is what lets the collector gather it for the final check.
    QAbstractItemModelTester tester(&model,
                                    QAbstractItemModelTester::FailureReportingMode::Warning);
    // The alias is column 0 and these texts follow from column 1: the fifth one, "0", lands in
    // column 5, which is Connected and is overwritten with "-1" below.
    const std::vector<std::string> sub = {"1", "1", "0", "Čtečka karet", "0", "-", "-", "-"};
    auto first = model.AddRow("Hlavní brána", sub);
    auto second = model.AddRow("Sklad", {"2", "1", "0", "Turniket", "0", "-", "-", "-"});
    // A row the catalogue loaded in part has only the columns it got.
    auto partial = model.AddRow("Část", {"3", "1"});
    model.SetText(first, DeviceColumn::Connected, "-1");
    model.SetText(second, DeviceColumn::Address, "Vyvrhnul Exception");
    model.Bind(first, 42);
    EXPECT_EQ(model.BoundContext(first), 42u);
    EXPECT_EQ(model.FindBound(42), first);
    // The partial row has the alias and two texts, so columns 0 to 2 exist. Writing to State has
    // to throw rather than lengthen the row.
    EXPECT_THROW(model.SetText(partial, DeviceColumn::State, "x"), std::out_of_range);
    EXPECT_EQ(model.data(model.index(0, 5), Qt::DisplayRole).toString(), "-1");
    EXPECT_EQ(model.data(model.index(1, 8), Qt::DisplayRole).toString(), "Vyvrhnul Exception");
    EXPECT_EQ(model.data(model.index(2, 2), Qt::DisplayRole).toString(), "1");
    // Reading past the end of a short row is allowed, unlike writing: the view gets an invalid
    // value and shows an empty cell.
    EXPECT_FALSE(model.data(model.index(2, 3), Qt::DisplayRole).isValid());
    EXPECT_EQ(model.headerData(8, Qt::Horizontal, Qt::DisplayRole).toString(), "IP :  Port");
    // Filling the model again after a clear lets the tester check that the removal and the new
    // insertion are announced consistently.
    model.ClearRows();
    model.AddRow("Znovu", sub);
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_TRUE(ModelTesterMessages::Messages().empty())
        << ::testing::PrintToString(ModelTesterMessages::Messages());
}

TEST(Models, LogListPassesTheModelTester) {
    ModelTesterMessages messages;
    LogListModel model;
    QAbstractItemModelTester tester(&model,
                                    QAbstractItemModelTester::FailureReportingMode::Warning);
    for (int i = 0; i < 5; ++i) model.Append("line " + std::to_string(i), clr::Red, 100 + i);
    model.SetText(2, "changed");
    model.RemoveAt(0);
    EXPECT_EQ(model.FindByObject(102), 1);
    EXPECT_EQ(model.data(model.index(1), Qt::DisplayRole).toString(), "changed");
    // The colour travels in the user role and has to survive both the new text and the shift of
    // rows.
    EXPECT_EQ(model.data(model.index(1), Qt::UserRole).toUInt(), clr::Red);
    model.Clear();
    model.Append("after", clr::Green);
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_TRUE(ModelTesterMessages::Messages().empty())
        << ::testing::PrintToString(ModelTesterMessages::Messages());
}

// The lowest byte is red and the third is blue, so 255 is pure red and 0xFF0000 pure blue. Swapped
// channels would fail on either value.
TEST(Colors, BgrValuesBecomeQtColours) {
    EXPECT_EQ(ToQColor(255), QColor(255, 0, 0));
    EXPECT_EQ(ToQColor(0xFF0000), QColor(0, 0, 255));
    EXPECT_EQ(ToQColor(clr::LightGreen), QColor(0xC5, 0xFF, 0x8A));
    EXPECT_EQ(ToQColor(clr::LightRed), QColor(0xFF, 0x66, 0x66));
    EXPECT_EQ(ToQColor(clr::LedGreen), QColor(0x80, 0xFF, 0x00));
}

// Without a matching rule, even rows get the grey band and odd rows white. Near misses pin down
// each rule: State and Address need the exact text, case included, while Info matches "db err" in
// either case and anywhere in the text.
TEST(Colors, DeviceCellRules) {
    using enum DeviceColumn;
    const struct {
        int row;
        DeviceColumn column;
        const char* text;
        TColor want;
    } cases[] = {
        {0, Alias, "Hlavní brána", clr::GreyBand},
        {1, Alias, "Hlavní brána", clr::White},
        {0, Connected, "-1", clr::LightGreen},
        {1, Connected, "-1", clr::LightGreen},
        {0, Connected, "0", clr::GreyBand},
        {3, Connected, "0", clr::White},
        {2, Connected, "", clr::LightGreen},  // anything but exactly "0"
        {0, State, "connected", clr::LightGreen},
        {1, State, "Connected", clr::White},
        {0, State, "-", clr::GreyBand},
        {0, Info, "DB Err: Neznámé zařízení 99", clr::LightRed},
        {1, Info, "nejdřív db err: x", clr::LightRed},
        {1, Info, "DB Msg: X", clr::White},
        {0, Address, "Vyvrhnul Exception", clr::LightRed},
        {1, Address, "Vyvrhnul Exception!", clr::White},
        {0, Address, "Peer IP:Port :: 127.0.0.1:5000", clr::GreyBand},
        {0, Info, "connected", clr::GreyBand},  // each rule holds for its own column only
        {1, State, "-1", clr::White},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceCellBackground(c.row, c.column, std::string(c.text)), c.want)
            << c.row << "/" << int(c.column) << " '" << c.text << "'";
}

// ---------------------------------------------------------------- LED

namespace {

// Draws the LED off screen without showing it. The magenta fill makes a pixel the LED leaves
// unpainted stand out, as no test expects that colour.
QImage Paint(TLed& led) {
    QImage image(led.size(), QImage::Format_RGB32);
    image.fill(Qt::magenta);
    led.render(&image);
    return image;
}

// An LED on a panel of an unusual colour, so that background showing through cannot be confused
// with a lamp or frame colour. The panel owns the LED and deletes it.
struct LedOnPanel {
    LedOnPanel() {
        QPalette p = panel.palette();
        p.setColor(QPalette::Window, QColor(10, 20, 30));
        panel.setPalette(p);
        led = new TLed(&panel);
        led->SetColor(clr::Lime);
    }
    QFrame panel;
    TLed* led;
    const QColor panelColour{10, 20, 30};
};

}  // namespace

// The corner pixel lies outside the circle, so it shows the background and not the lamp.
TEST(Led, NewLedIsSmallUnlitRedCircleWithoutFrame) {
    TLed led;
    EXPECT_EQ(led.size(), QSize(16, 16));
    EXPECT_FALSE(led.Active());
    EXPECT_EQ(led.Color(), 255u);
    EXPECT_EQ(led.Shape(), tLedShape::shCircle);
    EXPECT_EQ(led.Style(), tLedStyle::lsClear);
    // Not on a panel: the background is the button face.
    EXPECT_EQ(Paint(led).pixelColor(0, 0), led.palette().color(QPalette::Button));
}

// The first four calls set the values a new LED already has, so the counter has to stand still.
// The next four each change one value and add one request each.
TEST(Led, RepaintsOnlyWhenAValueChanges) {
    TLed led;
    const int before = led.RepaintRequests();
    led.SetActive(false);
    led.SetColor(255);
    led.SetStyle(tLedStyle::lsClear);
    led.SetShape(tLedShape::shCircle);
    EXPECT_EQ(led.RepaintRequests(), before);
    led.SetActive(true);
    led.SetColor(clr::Lime);
    led.SetStyle(tLedStyle::lsSunken);
    led.SetShape(tLedShape::shTriangle);
    EXPECT_EQ(led.RepaintRequests(), before + 4);
}

TEST(Led, FramesByStyle) {
    struct Case {
        tLedStyle style;
        // A white point of (-1, -1) means the style has no white edge, and that check is left out.
        QPoint white, grey;  // a pixel of each colour on the frame
    };
    // On the 16 x 16 LED, 0 and 15 are the outer edges. Raised is white at left and top and grey
    // at right and bottom; sunken is the reverse, so two cases per style cover the four sides.
    const Case cases[] = {
        {tLedStyle::lsFlat, {-1, -1}, {0, 8}},  {tLedStyle::lsRaised, {0, 8}, {15, 8}},
        {tLedStyle::lsRaised, {8, 0}, {8, 15}}, {tLedStyle::lsSunken, {8, 15}, {0, 8}},
        {tLedStyle::lsSunken, {15, 8}, {8, 0}},
    };
    for (const Case& c : cases) {
        // A fresh LED for each case keeps one style from leaking into the next.
        LedOnPanel on;
        on.led->SetStyle(c.style);
        const QImage image = Paint(*on.led);
        SCOPED_TRACE(int(c.style));
        EXPECT_EQ(image.pixelColor(c.grey), ToQColor(clr::Grey));
        if (c.white.x() >= 0) {
            EXPECT_EQ(image.pixelColor(c.white), Qt::white);
        }
        EXPECT_EQ(image.pixelColor(1, 1), on.panelColour);  // the panel's colour inside
    }
    // The default style draws no frame: the edge pixel that is grey when flat shows the panel
    // here.
    LedOnPanel clear;
    EXPECT_EQ(Paint(*clear.led).pixelColor(0, 8), clear.panelColour);
}

// Samples two pixels per shape and state. Unlit circles and rectangles have a grey body, unlit
// triangles one in the button face; in each unlit case the lamp colour remains in a small mark.
TEST(Led, LampsByShapeAndState) {
    const QColor lamp = ToQColor(clr::Lime), grey = ToQColor(clr::Grey);
    struct Case {
        tLedShape shape;
        bool lit;
        QPoint body;
        QColor bodyColour;  // an empty colour: the button face
        QPoint detail;      // the glint when lit, the mark when unlit
        QColor detailColour;
    };
    // A default-constructed QColor is invalid, which serves as the marker: the real button face
    // depends on the palette and is looked up in the loop.
    const QColor face;  // stands for the button face
    const Case cases[] = {
        {tLedShape::shCircle, true, {8, 9}, lamp, {5, 5}, Qt::white},
        {tLedShape::shCircle, false, {8, 9}, grey, {10, 9}, lamp},
        {tLedShape::shRectangle, true, {9, 9}, lamp, {6, 5}, Qt::white},
        {tLedShape::shRectangle, false, {9, 9}, grey, {9, 13}, lamp},
        {tLedShape::shRoundRect, true, {9, 9}, lamp, {6, 5}, Qt::white},
        {tLedShape::shRoundRect, false, {9, 9}, grey, {9, 13}, lamp},
        {tLedShape::shTriangle, true, {10, 12}, lamp, {8, 9}, Qt::white},
        {tLedShape::shTriangle, false, {10, 10}, face, {9, 12}, lamp},
        {tLedShape::shTriangleRight, true, {12, 8}, lamp, {11, 11}, Qt::white},
        {tLedShape::shTriangleRight, false, {12, 8}, face, {11, 11}, lamp},
    };
    for (const Case& c : cases) {
        LedOnPanel on;
        on.led->SetShape(c.shape);
        on.led->SetActive(c.lit);
        const QImage image = Paint(*on.led);
        SCOPED_TRACE(::testing::Message()
                     << "shape " << int(c.shape) << (c.lit ? " lit" : " unlit"));
        const QColor body =
            c.bodyColour.isValid() ? c.bodyColour : on.led->palette().color(QPalette::Button);
        EXPECT_EQ(image.pixelColor(c.body), body);
        EXPECT_EQ(image.pixelColor(c.detail), c.detailColour);
        // The corner lies outside all the shapes, so the panel has to show through there, lit or
        // not.
        EXPECT_EQ(image.pixelColor(0, 0), on.panelColour);
    }
}

TEST(Led, LitCircleHasABlackOutlineAndAGreyShadow) {
    LedOnPanel on;
    on.led->SetActive(true);
    const QImage image = Paint(*on.led);
    EXPECT_EQ(image.pixelColor(3, 8), Qt::black);              // body's left edge
    EXPECT_EQ(image.pixelColor(12, 12), ToQColor(clr::Grey));  // shadow, lower right
    // The same LED is painted again, which shows that the outline follows the state: the pixel at
    // 3,8 turns from black to grey.
    on.led->SetActive(false);
    EXPECT_EQ(Paint(*on.led).pixelColor(3, 8), ToQColor(clr::Grey));
}

// ---------------------------------------------------------------- ports, paths, About

TEST(ServicePortsList, DescribePort) {
    ServicePorts ports;
    ports.Add(21, {"ftp"});
    ports.Add(22, {"ssh"});
    ports.Add(22, {"ssh"});  // the same port for udp: skipped
    ports.Add(80, {"http", "www", "www http"});
    ports.Add(9, {"discard", "sink,null", "say\"hi"});
    // Ports keep the order in which they were added, with 9 last, and the repeated 22 appears
    // once.
    EXPECT_EQ(ports.Ports(), (std::vector<int>{21, 22, 80, 9}));
    // Port 0 has a description of its own although it was never added.
    EXPECT_EQ(ports.DescribePort(0), "0: Any");
    EXPECT_EQ(ports.DescribePort(21), "21: ftp");
    // Names are joined by commas, and one that contains a space, a comma or a quote is wrapped in
    // quotes, so "www http" is quoted and www is not. An inner quote stays as it is.
    EXPECT_EQ(ports.DescribePort(80), "80: http,www,\"www http\"");
    EXPECT_EQ(ports.DescribePort(9), "9: discard,\"sink,null\",\"say\"hi\"");
    // An unknown port gives an empty text, which is what the loop over the system's ports relies
    // on to spot a gap.
    EXPECT_EQ(ports.DescribePort(12345), "");
    // The system's own list, when there is one, starts with named ports.
    const ServicePorts system = ServicePorts::FromSystem();
    // With no service list on the machine the loop has nothing to check and the test still passes.
    for (const int port : system.Ports()) EXPECT_FALSE(system.DescribePort(port).empty()) << port;
}

// The path runs from the object up through its parents, with ">" before each name. Parents without
// a name are skipped: inner sits in an unnamed widget, yet its path goes straight on to frmMain.
TEST(ComponentPath, NamedObjectsUpToTheTop) {
    QWidget frmMain;
    frmMain.setObjectName("frmMain");
    auto* timer = new QTimer(&frmMain);
    timer->setObjectName("TimerServer");
    auto* unnamed = new QWidget(&frmMain);
    auto* inner = new QObject(unnamed);
    inner->setObjectName("inner");
    EXPECT_EQ(ComponentPathOf(timer), ">TimerServer>frmMain");
    EXPECT_EQ(ComponentPathOf(&frmMain), ">frmMain");
    EXPECT_EQ(ComponentPathOf(inner), ">inner>frmMain");
    EXPECT_EQ(ComponentPathOf(qApp), "");
    // Null is valid input and gives an empty path, so a handler can pass on a missing sender.
    EXPECT_EQ(ComponentPathOf(nullptr), "");
}

TEST(AboutBox, LayoutAndOk) {
    // The owner is declared first, so the box is destroyed before it. In the other order the owner
    // would delete a child that lives on the stack.
    QWidget owner;
    TAboutBox box(&owner);
    EXPECT_EQ(box.windowTitle(), "About");
    EXPECT_EQ(box.ProductName->text(), "KVT server");
    EXPECT_EQ(box.Version->text(), "Verze 1.4.0");
    EXPECT_TRUE(box.Comments->wordWrap());
    EXPECT_FALSE(box.Comments->text().isEmpty());
    EXPECT_EQ(box.OKButton->text(), "OK");
    EXPECT_TRUE(box.OKButton->isDefault());
    EXPECT_FALSE(box.ProgramIcon->pixmap().isNull());
    // Showing the box activates its layouts; the positions checked below are not settled before
    // that. The sizes are lower bounds because a larger font may need more room.
    box.show();
    EXPECT_GE(box.width(), 298);
    EXPECT_GE(box.height(), 213);
    // The OK button's place: below the panel, centred.
    EXPECT_NEAR(box.OKButton->geometry().center().x(), box.width() / 2, 2);
    // The icon and the labels are children of the panel, so their positions are mapped to the box
    // before they are compared.
    const QRect icon(box.ProgramIcon->mapTo(&box, QPoint(0, 0)), box.ProgramIcon->size());
    EXPECT_EQ(icon.size(), QSize(65, 57));
    EXPECT_LT(icon.bottom(), box.Comments->mapTo(&box, QPoint(0, 0)).y());
    EXPECT_LT(icon.right(), box.ProductName->mapTo(&box, QPoint(0, 0)).x());
    // OK closes it with the OK result.
    box.OKButton->click();
    EXPECT_EQ(box.result(), QDialog::Accepted);
}
