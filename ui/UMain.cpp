/*
 * Builds the server's main window and turns the operator's commands into calls on the server and
 * the application object. The constructor creates the controls and then starts the application,
 * which fills them through window steps such as BindingListsFilled, SettingsLoaded and
 * EnvironmentSet. The pop-up commands work on one shared actual row, set by a mouse press, a
 * keyboard move or the start-up, and ContextCheck finds that row's connection. Command routes
 * exceptions from the handlers to the application, and the destructor shuts the application down
 * before it withdraws the window's callbacks.
 */
#include "ui/UMain.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScatterSeries>
#include <QScopedValueRollback>
#include <QScreen>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <iterator>

#include "app/ExceptionSafeApplication.h"
#include "ui/Colors.h"
#include "ui/ColumnWidths.h"
#include "ui/Dialogs.h"
#include "ui/Led.h"
#include "ui/LogView.h"
#include "ui/ServicePorts.h"
#include "ui/UClient.h"
#include "ui/Uabout.h"

namespace {

const char* const kCaption = "zrKVT Server :: ver. 1.3.1 - 26.03.2010";

// The device list's designed column widths, the widest each may be; "Info" (-1) takes the
// rest.
constexpr int kColumnWidths[] = {110, 80, 20, 20, 100, 40, 30, -1, 210};
// The array is indexed by column number, so a column added to or taken from DeviceColumn stops the
// build here until its width is listed.
static_assert(std::size(kColumnWidths) == std::size_t(DeviceColumn::Count));
constexpr int kInfoColumn = int(DeviceColumn::Info);

// Paints the background of each cell by the device list's colour rules, shows its text
// escaped, and gives a cell whose text is cut off its whole text as a tooltip.
class DeviceCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QString displayText(const QVariant& value, const QLocale&) const override {
        return ShownText(value);
    }

    // Answers a tooltip request by rebuilding the cell's option, so that the text measured is the
    // escaped one from displayText, and comparing its width with the space the style leaves. A
    // cell whose text fits hides a tooltip still showing from another cell. Returning true reports
    // the event as handled in both cases.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (!event || !view || event->type() != QEvent::ToolTip)
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        QStyleOptionViewItem cell = option;
        initStyleOption(&cell, index);
        const QStyle* style = view->style();
        const QRect room = style->subElementRect(QStyle::SE_ItemViewItemText, &cell, view);
        // The style keeps a margin on either side of the text inside that room.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
        // In a room 100 pixels wide with a margin of 3, 94 pixels are usable: a text of 95 gets
        // the tooltip, one of 94 does not.
        if (index.isValid() && !cell.text.isEmpty() &&
            cell.fontMetrics.horizontalAdvance(cell.text) > room.width() - 2 * margin) {
            // Shown as plain text: a text that would pass for markup ("<b>…") goes escaped.
            const QString tip = Qt::mightBeRichText(cell.text)
                                    ? Qt::convertFromPlainText(cell.text, Qt::WhiteSpaceNoWrap)
                                    : cell.text;
            QToolTip::showText(event->globalPos(), tip, view, view->visualRect(index));
        } else {
            QToolTip::hideText();
        }
        return true;
    }

protected:
    // Both painting and helpEvent come through here. The background is decided from the raw
    // display text, not the escaped one, and is worked out anew each time, so a changed cell needs
    // no stored colour.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->backgroundBrush =
            ToQColor(DeviceCellBackground(index.row(), DeviceColumn(index.column()),
                                          index.data(Qt::DisplayRole).toString().toStdString()));
    }
};

// The window's picture list: start (0), stop (1) and exit (3), drawn rather than loaded.
QIcon Picture(int index) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    switch (index) {
        case 0:  // start: a green triangle pointing right
            p.setPen(QPen(QColor(0, 100, 0), 2));
            p.setBrush(QColor(40, 170, 40));
            p.drawPolygon(QPolygonF({QPointF(8, 5), QPointF(27, 16), QPointF(8, 27)}));
            break;
        case 1:  // stop: a red square
            p.setPen(QPen(QColor(120, 0, 0), 2));
            p.setBrush(QColor(210, 40, 40));
            p.drawRoundedRect(QRectF(7, 7, 18, 18), 2, 2);
            break;
        default:  // exit: a door with an arrow
            p.setPen(QPen(QColor(70, 70, 70), 2));
            p.setBrush(QColor(200, 170, 120));
            p.drawRect(QRectF(6, 4, 14, 24));
            p.setPen(QPen(QColor(180, 30, 30), 3));
            p.drawLine(QPointF(14, 16), QPointF(28, 16));
            p.drawLine(QPointF(23, 11), QPointF(28, 16));
            p.drawLine(QPointF(23, 21), QPointF(28, 16));
            break;
    }
    return QIcon(pixmap);
}

// A cross of Series1's colour, drawn at each point.
QImage CrossMarker() {
    QImage image(7, 7, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setPen(QPen(ToQColor(clr::LedGreen), 2));
    p.drawLine(0, 0, 6, 6);
    p.drawLine(0, 6, 6, 0);
    return image;
}

QFrame* Panel(const char* name, QWidget* parent) {
    auto* panel = new QFrame(parent);
    panel->setObjectName(name);
    return panel;
}

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// A menu entry or tool-bar button with its own caption that runs an action and shows its
// check mark.
QAction* Proxy(QObject* owner, const QString& text, QAction* target) {
    auto* proxy = new QAction(text, owner);
    proxy->setIcon(target->icon());
    proxy->setCheckable(target->isCheckable());
    proxy->setChecked(target->isChecked());
    QObject::connect(proxy, &QAction::triggered, target, [target] { target->trigger(); });
    QObject::connect(target, &QAction::toggled, proxy, &QAction::setChecked);
    QObject::connect(target, &QAction::changed, proxy,
                     [proxy, target] { proxy->setEnabled(target->isEnabled()); });
    return proxy;
}

}  // namespace

// ---------------------------------------------------------------- start-up and close

TfrmMain::TfrmMain(ServerApplication& app, const std::vector<std::string>& args) : app_(app) {
    Q_INIT_RESOURCE(resources);  // the icon, compiled into this static library
    // 1. The application-wide handler, before anything else can fail.
    if (auto* safe = dynamic_cast<ExceptionSafeApplication<QApplication>*>(qApp))
        safe->OnException = [this](QObject* receiver, const std::exception* e) {
            ApplicationException(receiver, e);
        };
    app_.OnErrorBox = [this](const std::string& text) { dialogs::Error(this, Q(text)); };
    app_.OnMessageBox = [this](const std::string& text) { dialogs::Message(this, Q(text)); };
    // Another process serves as this node: this window stops listening and says why.
    app_.OnStartRefused = [this](const std::string& text) {
        // The stop comes before the box, so the server is already inactive and the controls are
        // updated when the operator reads the reason. On an inactive server it does nothing.
        actZastavitServerExecute();
        dialogs::Error(this, Q(text));
    };
    Server().OnErrorBox = [this](const std::string& text) { dialogs::Error(this, Q(text)); };

    setObjectName("frmMain");
    setWindowIcon(QIcon(":/icons/kvt-server.png"));
    QFont font = this->font();
    // pointSize() is -1 for a font whose size is set in pixels; the maximum turns that into 8 too,
    // as it does any smaller size.
    font.setPointSize(std::max(font.pointSize(), 8));
    setFont(font);

    TimerServer = new QTimer(this);
    TimerServer->setObjectName("TimerServer");
    TimerServer->setInterval(1000);
    Command(TimerServer, &QTimer::timeout, &TfrmMain::TimerServerTimer);

    BuildActions();
    BuildMenus();
    BuildToolBar();
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    PageControl1->addTab(BuildMainTab(), "Periferie");
    PageControl1->addTab(BuildLogTab(), "Informace / Audit");
    PageControl1->addTab(BuildSettingsTab(), "Nastavení serveru");
    tsOption = new QWidget;
    tsOption->setObjectName("tsOption");
    PageControl1->addTab(tsOption, "tsOption");
    PageControl1->addTab(BuildChartTab(), "Grafy");
    setCentralWidget(PageControl1);
    BuildPopupMenu();
    // The designed client area, wider when the device list's columns and a readable "Info"
    // column need more (a larger font), but never wider than the screen.
    int columns = ScaledToFont(260, font);
    // At the designed font the fixed columns add up to 610, and 260 more makes 870, so the 881
    // below wins. At a font height of 16 each part is scaled by itself: 320 and 750 make 1070, and
    // the window opens wider.
    for (const int w : kColumnWidths)
        if (w > 0) columns += ScaledToFont(w, font);
    int width = std::max(881, columns);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        width = std::min(width, screen->availableGeometry().width());
    // 563 is meant for the pages alone, so the heights of the menu bar and the tool bar are added
    // to it and not taken from it.
    resize(width, 563 + menuBar()->sizeHint().height() + acttbMain->sizeHint().height());
    move(0, 200);

    // 2.-11. The settings file and the rest of the start-up, with this window's steps.
    app_.SetWindowSteps(this);
    app_.Start(args);
}

// Shutdown runs while the controls still exist, since Qt deletes child widgets only in the base
// class destructor, so ControlsToSettings can still read them. The callbacks that capture this are
// cleared only afterwards. The exception handler is not cleared but rerouted straight to app_,
// which therefore must outlive this window.
TfrmMain::~TfrmMain() {
    // A width the operator set in the last moment, before the other settings.
    deviceColumns_->SaveIfPending();
    // The shutdown: stop listening, take the models back, save, disconnect the terminals.
    app_.Shutdown();
    app_.SetWindowSteps(nullptr);
    app_.OnErrorBox = nullptr;
    app_.OnMessageBox = nullptr;
    app_.OnStartRefused = nullptr;
    if (auto* safe = dynamic_cast<ExceptionSafeApplication<QApplication>*>(qApp))
        safe->OnException = [app = &app_](QObject* receiver, const std::exception* e) {
            app->HandleEscapedException(receiver, e);
        };
}

// The addresses start unticked, in the order of AddressList. SettingsLoaded ticks them by
// position, so it has to run after this step, and refilling the list later loses the ticks.
void TfrmMain::BindingListsFilled() {
    lbIPs->clear();
    for (const std::string& ip : app_.AddressList) {
        auto* item = new QListWidgetItem(Q(ip), lbIPs);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    cbPorts->clear();
    cbPorts->addItem("Any");
    // Updates are held back while the services are appended, so the box is not repainted for each
    // of what may be hundreds of entries.
    cbPorts->setUpdatesEnabled(false);
    const ServicePorts ports = ServicePorts::FromSystem();
    for (const int port : ports.Ports()) cbPorts->addItem(Q(ports.DescribePort(port)));
    cbPorts->setUpdatesEnabled(true);
}

void TfrmMain::SettingsLoaded() {
    edPort->setText(Q(app_.PortText));
    // Saved ticks and addresses are paired by index, and the shorter of the two ends the loop.
    // With three addresses and two saved ticks, the third address stays unticked.
    for (int i = 0; i < lbIPs->count() && std::size_t(i) < app_.Checked.size(); ++i)
        lbIPs->item(i)->setCheckState(app_.Checked[std::size_t(i)] ? Qt::Checked : Qt::Unchecked);
    move(app_.Left, app_.Top);
}

// Ties the application's models to the views. ListView1 must have its model before the widths are
// restored and before its selection model is used: setting a model gives the header its columns
// and the table a new selection model, so a connection made earlier would hang on the old one.
void TfrmMain::EnvironmentSet() {
    setWindowTitle(kCaption);
    RefreshChart();  // the axis that the start-up set: now to now + 3 minutes
    TimerServer->start();
    lbProcesses->setModel(&app_.Log);
    lbNotAssignedContexts->setModel(&app_.NotAssigned);
    ListView1->setModel(&app_.Devices);
    connect(&app_.ConnectionLabel, &LabelModel::TextChanged, lblConnCount, &QLabel::setText);
    connect(&app_.Chart, &ChartModel::Changed, this, &TfrmMain::RefreshChart);
    PageControl1->setCurrentIndex(0);
    // Whole-row selection and grid lines.
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setShowGrid(true);
    // The operator's widths from the last run, or else the designed ones.
    {
        const QScopedValueRollback applying(applyingWidths_, true);
        operatorWidths_ = deviceColumns_->Restore();
    }
    // Without restored widths operatorWidths_ stays false, so ListResized may go on sharing out
    // the width until the operator sets a column himself.
    if (!operatorWidths_) ApplyColumnWidths();
    // The actual row is the list's current row, whatever moved it: a press or the keyboard.
    connect(ListView1->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // An invalid index means that the table has no current row; the actual row is then
                // left as it was.
                if (current.isValid()) SetActualListItem(app_.Devices.Row(current.row()));
            });
    // A width the operator sets is his: from then on no resize of the list changes any, and
    // the next start begins with it, unless the settings file is one the program only reads.
    connect(ListView1->horizontalHeader(), &QHeaderView::sectionResized, this, [this] {
        // sectionResized does not tell who moved the section, so widths set by ApplyColumnWidths
        // arrive here too. Without this test the first automatic layout would count as the
        // operator's choice and end all later ones.
        if (applyingWidths_) return;
        operatorWidths_ = true;
        if (app_.SaveSettingsOnShutdown) deviceColumns_->Changed();
    });
}

// The reverse of SettingsLoaded. Checked is rebuilt with one entry per listed address, in list
// order, so entries from a longer saved list are dropped. x() and y() include the window frame, as
// move() expects when the position is restored.
void TfrmMain::ControlsToSettings() {
    app_.PortText = edPort->text().toStdString();
    app_.Checked.assign(std::size_t(lbIPs->count()), false);
    for (int i = 0; i < lbIPs->count(); ++i)
        app_.Checked[std::size_t(i)] = lbIPs->item(i)->checkState() == Qt::Checked;
    app_.Top = y();
    app_.Left = x();
}

void TfrmMain::ServerStarted() {
    UpdateServerControls();
}

void TfrmMain::PeripheralsLoaded() {
    // With no devices the actual row becomes null, the state that ContextCheck and
    // btnSetSettingsClick test for before they touch a row.
    SetActualListItem(app_.Devices.RowCount() > 0 ? app_.Devices.Row(0) : nullptr);
    // The keyboard starts from the actual row, which is not highlighted before it is chosen.
    if (app_.Devices.RowCount() > 0)
        ListView1->selectionModel()->setCurrentIndex(ListView1->model()->index(0, 0),
                                                     QItemSelectionModel::NoUpdate);
}

void TfrmMain::EnvironmentUnset() {
    TimerServer->stop();
}

void TfrmMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // A show event comes again each time the window is restored or shown anew. The called handler
    // is a toggle, so without this flag the second event would bring the panel back.
    if (firstShow_) {
        firstShow_ = false;
        btnShowNotRecognizedContextsClick();  // designed visible: the first show hides it
    }
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    event->accept();
    QApplication::quit();
}

// ---------------------------------------------------------------- building the window

template <class Signal, class Sender>
void TfrmMain::Command(Sender* sender, Signal signal, void (TfrmMain::*handler)()) {
    connect(sender, signal, this, [this, sender, handler] {
        try {
            (this->*handler)();
        } catch (const std::exception& e) {
            ApplicationException(sender, &e);
        } catch (...) {
            ApplicationException(sender, nullptr);
        }
    });
}

// Has to run before BuildMenus and BuildToolBar, which copy icons and checkable flags from these
// actions and connect to them.
void TfrmMain::BuildActions() {
    const auto action = [this](const char* name, const QString& caption) {
        auto* a = new QAction(caption, this);
        a->setObjectName(name);
        return a;
    };
    actKonec = action("actKonec", "actKonec");
    actKonec->setIcon(Picture(3));
    // Goes to close() and not to a handler, so the exit action and the window's own close button
    // take the same path through closeEvent.
    connect(actKonec, &QAction::triggered, this, &QWidget::close);
    actSpustitServer = action("actSpustitServer", "Spustit");
    actSpustitServer->setIcon(Picture(0));
    Command(actSpustitServer, &QAction::triggered, &TfrmMain::actSpustitServerExecute);
    actZastavitServer = action("actZastavitServer", "Zastavit");
    actZastavitServer->setIcon(Picture(1));
    Command(actZastavitServer, &QAction::triggered, &TfrmMain::actZastavitServerExecute);
    actRezimuVizualni = action("actRezimuVizualni", "Zapnout režim s vizualizací");
    actRezimBezVizual = action("actRezimBezVizual", "Zapnout režim bez vizualizace");
    // An action group is exclusive unless told otherwise, so checking one mode unchecks the other.
    auto* modes = new QActionGroup(this);
    for (QAction* a : {actRezimuVizualni, actRezimBezVizual}) {
        a->setCheckable(true);
        modes->addAction(a);
    }
    // setChecked does not emit triggered, so this marks the starting mode without running its
    // handler; the server's ClientCoreEnableEvents keeps its own value until a command changes it.
    actRezimuVizualni->setChecked(true);
    Command(actRezimuVizualni, &QAction::triggered, &TfrmMain::actRezimuVizualniExecute);
    Command(actRezimBezVizual, &QAction::triggered, &TfrmMain::actRezimBezVizualExecute);
    actZobrazUnrecognized = action("actZobrazUnrecognized", "Zobrazit nerozpoznaná zařízení");
    actZobrazUnrecognized->setCheckable(true);
    Command(actZobrazUnrecognized, &QAction::triggered, &TfrmMain::actZobrazUnrecognizedExecute);
    actZobrazitGraf = action("actZobrazitGraf", "Zobrazit Graf Vytížení");
    Command(actZobrazitGraf, &QAction::triggered, &TfrmMain::actZobrazitGrafExecute);
}

void TfrmMain::BuildMenus() {
    QMenuBar* bar = menuBar();
    bar->setContextMenuPolicy(Qt::PreventContextMenu);
    QMenu* program = bar->addMenu("&Program");
    program->addAction(Proxy(this, "Konec..", actKonec));
    QMenu* server = bar->addMenu("&Server");
    server->addAction(actSpustitServer);
    server->addAction(actZastavitServer);
    QAction* shutdown = server->addAction("Servisní odstávka");
    shutdown->setEnabled(false);
    QMenu* mode = server->addMenu("Režim");
    mode->addAction(actRezimuVizualni);
    mode->addAction(actRezimBezVizual);
    QMenu* view = bar->addMenu("Zobrazit");
    view->addAction(Proxy(this, "Zobraz Nerozpoznaná zařízení", actZobrazUnrecognized));
    QMenu* help = bar->addMenu("&Nápověda");
    QAction* about = help->addAction("O &Aplikaci...");
    about->setObjectName("About1");
    // The help menu created this action and owned it; from here on the window owns it, while the
    // menu still shows it.
    about->setParent(this);
    Command(about, &QAction::triggered, &TfrmMain::About1Click);
}

void TfrmMain::BuildToolBar() {
    acttbMain = new QToolBar(this);
    acttbMain->setObjectName("acttbMain");
    acttbMain->setMovable(false);
    acttbMain->setFloatable(false);
    acttbMain->toggleViewAction()->setVisible(false);  // it cannot be hidden
    acttbMain->setContextMenuPolicy(Qt::PreventContextMenu);
    QFont bold = acttbMain->font();
    bold.setBold(true);
    acttbMain->setFont(bold);
    acttbMain->setIconSize(QSize(16, 16));
    acttbMain->setMinimumHeight(23);
    acttbMain->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Each entry has its own caption with its accelerator, shows its action's check mark
    // and runs the action.
    const auto button = [this](const QString& text, QAction* target) {
        auto* b = new QToolButton(acttbMain);
        b->setText(text);
        b->setIcon(target->icon());
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setCheckable(target->isCheckable());
        // A checkable tool button has already flipped its own mark when clicked arrives, so it is
        // first set back to the action's state. With both off, a click turns the button on, the
        // next line turns it off, trigger() turns the action on, and toggled turns the button on
        // again. The button thus ends where the action ends, even if the handler leaves the action
        // unchanged.
        connect(b, &QToolButton::clicked, target, [b, target] {
            if (target->isCheckable()) b->setChecked(target->isChecked());  // the action decides
            target->trigger();
        });
        connect(target, &QAction::toggled, b, &QToolButton::setChecked);
        acttbMain->addWidget(b);
    };
    button("&Spustit", actSpustitServer);
    button("&Zastavit", actZastavitServer);
    acttbMain->addSeparator();
    button("Zo&brazit nerozpoznaná zařízení", actZobrazUnrecognized);
    button("Z&obrazit Graf Vytížení", actZobrazitGraf);
    addToolBar(Qt::TopToolBarArea, acttbMain);
    setContextMenuPolicy(Qt::NoContextMenu);
}

QWidget* TfrmMain::BuildMainTab() {
    tsMain = new QWidget;
    tsMain->setObjectName("tsMain");

    Panel1 = Panel("Panel1", tsMain);
    Panel1->setMinimumHeight(33);
    ledServer = new TLed(Panel1);
    ledServer->setObjectName("ledServer");
    ledServer->setToolTip("Server Online / Green ON / Red OFF");
    lblConnCount = new QLabel("0", Panel1);
    lblConnCount->setObjectName("lblConnCount");
    txt1 = new QLabel("připojených zařízení", Panel1);
    txt1->setObjectName("txt1");
    auto* top = new QHBoxLayout(Panel1);
    top->setContentsMargins(8, 4, 8, 4);
    top->addWidget(ledServer);
    top->addSpacing(8);
    top->addWidget(lblConnCount);
    top->addSpacing(4);
    top->addWidget(txt1);
    top->addStretch(1);
    BuildHiddenControls(Panel1);

    PanelSettings = Panel("PanelSettings", tsMain);
    PanelSettings->setMinimumHeight(57);
    lblAlias = new QLabel(PanelSettings);
    lblAlias->setObjectName("lblAlias");
    edtConnected = new QLineEdit("X", PanelSettings);
    edtConnected->setObjectName("edtConnected");
    edtState = new QLineEdit("X", PanelSettings);
    edtState->setObjectName("edtState");
    btnSetSettings = new QPushButton("btnSetSettings", PanelSettings);
    btnSetSettings->setObjectName("btnSetSettings");
    Command(btnSetSettings, &QPushButton::clicked, &TfrmMain::btnSetSettingsClick);
    auto* settings = new QHBoxLayout(PanelSettings);
    for (QWidget* w :
         std::initializer_list<QWidget*>{lblAlias, edtConnected, edtState, btnSetSettings})
        settings->addWidget(w);
    // Hidden from the start, but its controls must still exist: SetActualListItem writes lblAlias
    // whenever the actual row changes to one with an Id.
    PanelSettings->setVisible(false);

    ListView1 = new QTableView;
    ListView1->setObjectName("ListView1");
    ListView1->setItemDelegate(new DeviceCellDelegate(ListView1));
    ListView1->verticalHeader()->setVisible(false);
    ListView1->verticalHeader()->setDefaultSectionSize(ScaledToFont(17, font()));
    ListView1->horizontalHeader()->setHighlightSections(false);
    ListView1->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    ListView1->horizontalHeader()->setMinimumSectionSize(kMinColumnWidth);
    ListView1->setWordWrap(false);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ListView1->setContextMenuPolicy(Qt::CustomContextMenu);
    // Two filters are needed because mouse presses on the cells go to the viewport, while the
    // Resize of interest is the table's own. eventFilter tells them apart by the watched object.
    ListView1->viewport()->installEventFilter(this);
    ListView1->installEventFilter(this);
    // Gets the header here, but Restore is called only in EnvironmentSet, once a model has given
    // the header its columns. The destructor calls SaveIfPending on it without a null check, so
    // this must be created in each successful construction.
    deviceColumns_ = new SavedColumnWidths(
        *ListView1->horizontalHeader(), app_.SettingsPath(), "Placement", "DeviceColumns",
        [this](const std::string& text) { Log(text, clr::Red); });

    // Made without a parent, because Splitter1 becomes its parent when it is added below.
    Panel3 = Panel("Panel3", nullptr);
    auto* list = new QListView(Panel3);
    list->setObjectName("lbNotAssignedContexts");
    list->setUniformItemSizes(true);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lbNotAssignedContexts = list;
    auto* p3 = new QVBoxLayout(Panel3);
    p3->setContentsMargins(0, 0, 0, 0);
    p3->addWidget(list);

    Splitter1 = new QSplitter(Qt::Vertical);
    Splitter1->setObjectName("Splitter1");
    Splitter1->setHandleWidth(4);
    Splitter1->setChildrenCollapsible(false);
    Splitter1->addWidget(ListView1);
    Splitter1->addWidget(Panel3);
    // Extra height goes to the device list, while Panel3 keeps the height that it was given or
    // that the operator dragged it to.
    Splitter1->setStretchFactor(0, 1);
    Splitter1->setStretchFactor(1, 0);
    Splitter1->setSizes({400, ScaledToFont(54, font())});

    auto* layout = new QVBoxLayout(tsMain);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Panel1);
    layout->addWidget(PanelSettings);
    layout->addWidget(Splitter1, 1);
    return tsMain;
}

// The buttons are children of the panel but join no layout, and they stay invisible. Their
// handlers are connected all the same, and showEvent calls one of them directly, so the handlers
// must work without a click.
void TfrmMain::BuildHiddenControls(QWidget* parent) {
    const auto button = [parent](const char* name, const QString& text, bool enabled) {
        auto* b = new QPushButton(text, parent);
        b->setObjectName(name);
        b->setEnabled(enabled);
        b->setVisible(false);
        return b;
    };
    btnServerSS = button("btnServerSS", "Start/Stop", true);
    Command(btnServerSS, &QPushButton::clicked, &TfrmMain::btnServerSSClick);
    Button2 = button("Button2", "btn2 SendDemand Disconn.", true);
    Command(Button2, &QPushButton::clicked, &TfrmMain::Button2Click);
    Button1 = button("Button1", "Button1", false);
    Command(Button1, &QPushButton::clicked, &TfrmMain::Button1Click);
    btnOnOffEvents = button("btnOnOffEvents", "btnOnOffEvents", false);
    Command(btnOnOffEvents, &QPushButton::clicked, &TfrmMain::btnOnOffEventsClick);
    btnShowNotRecognizedContexts =
        button("btnShowNotRecognizedContexts", "btnShowNotRecognizedContexts", false);
    Command(btnShowNotRecognizedContexts, &QPushButton::clicked,
            &TfrmMain::btnShowNotRecognizedContextsClick);
}

QWidget* TfrmMain::BuildLogTab() {
    tsLog = new QWidget;
    tsLog->setObjectName("tsLog");
    Panel2 = Panel("Panel2", tsLog);
    Panel2->setFixedHeight(41);
    auto* list = new LogListView(ScaledToFont(13, font()), tsLog);
    list->setObjectName("lbProcesses");
    lbProcesses = list;
    StackPanelOverList(tsLog, Panel2, list);
    return tsLog;
}

QWidget* TfrmMain::BuildSettingsTab() {
    tsSettings = new QWidget;
    tsSettings->setObjectName("tsSettings");
    lbIPs = new QListWidget(tsSettings);
    lbIPs->setObjectName("lbIPs");
    lbIPs->setMinimumWidth(109);
    // Leaves room for the longest IPv4 address and 48 pixels beside it, but at least 109: a text
    // width of 100 gives 148, one of 50 gives 109.
    lbIPs->setMaximumWidth(
        std::max(109, lbIPs->fontMetrics().horizontalAdvance("255.255.255.255") + 48));
    edPort = new QLineEdit("8800", tsSettings);
    edPort->setObjectName("edPort");
    edPort->setMinimumWidth(65);
    edPort->setMaximumWidth(std::max(65, edPort->fontMetrics().horizontalAdvance("888888") + 16));
    cbPorts = new QComboBox(tsSettings);
    cbPorts->setObjectName("cbPorts");
    cbPorts->setEditable(false);
    cbPorts->setMinimumWidth(145);
    // Sizes the box by the character count set below and not by its entries; otherwise a service
    // with many aliases could make the box very wide.
    cbPorts->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cbPorts->setMinimumContentsLength(18);

    auto* grid = new QGridLayout(tsSettings);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setHorizontalSpacing(16);
    grid->addWidget(new QLabel("Bind to IPs", tsSettings), 0, 0);
    grid->addWidget(lbIPs, 1, 0, 4, 1);
    grid->addWidget(new QLabel("Bind to port", tsSettings), 0, 1);
    grid->addWidget(edPort, 1, 1, Qt::AlignLeft);
    grid->addWidget(new QLabel("Select port from stack list", tsSettings), 2, 1);
    grid->addWidget(cbPorts, 3, 1, Qt::AlignLeft);
    grid->setRowStretch(4, 1);
    grid->setColumnStretch(2, 1);
    return tsSettings;
}

QWidget* TfrmMain::BuildChartTab() {
    tsChart = new QWidget;
    tsChart->setObjectName("tsChart");
    auto* chart = new QChart;
    chart->legend()->hide();
    chart->setTitle(QString());
    chart->setAnimationOptions(QChart::NoAnimation);
    Series1 = new QScatterSeries;
    Series1->setObjectName("Series1");
    Series1->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
    Series1->setLightMarker(CrossMarker());
    Series1->setMarkerSize(7);
    Series1->setColor(ToQColor(clr::LedGreen));
    Series1->setPointLabelsVisible(false);
    Series2 = new QLineSeries;
    Series2->setObjectName("Series2");
    Series2->setColor(ToQColor(clr::ChartLine));
    Series2->setPointsVisible(true);
    Series2->setMarkerSize(4);
    Series2->setPointLabelsVisible(false);
    // The line goes in first, so that the crosses of Series1 are drawn over it.
    chart->addSeries(Series2);
    chart->addSeries(Series1);
    axisX_ = new QDateTimeAxis;
    axisX_->setFormat("hh:mm:ss");
    // Seven ticks make six intervals: over the three minutes that the axis covers at the start,
    // that is a label every 30 seconds.
    axisX_->setTickCount(7);
    axisY_ = new QValueAxis;
    axisY_->setLabelFormat("%g");
    axisY_->setRange(0, 10);
    chart->addAxis(axisX_, Qt::AlignBottom);
    chart->addAxis(axisY_, Qt::AlignLeft);
    // A series can be attached to an axis only when both already belong to the chart, so this
    // follows the addSeries and addAxis calls.
    for (QXYSeries* s : std::initializer_list<QXYSeries*>{Series1, Series2}) {
        s->attachAxis(axisX_);
        s->attachAxis(axisY_);
    }
    ChartStat = new QChartView(chart, tsChart);
    ChartStat->setObjectName("ChartStat");
    ChartStat->setRenderHint(QPainter::Antialiasing);
    ChartStat->setRubberBand(QChartView::NoRubberBand);  // zoom off
    auto* layout = new QVBoxLayout(tsChart);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ChartStat);
    return tsChart;
}

void TfrmMain::BuildPopupMenu() {
    PopupMenuItems = new QMenu(this);
    PopupMenuItems->setObjectName("PopupMenuItems");
    const auto item = [this](QMenu* menu, const char* name, const QString& text,
                             void (TfrmMain::*handler)()) {
        auto* a = new QAction(text, this);
        a->setObjectName(name);
        menu->addAction(a);
        Command(a, &QAction::triggered, handler);
        return a;
    };
    QMenu* device = PopupMenuItems->addMenu("Device Action");
    pmActBlockDevice =
        item(device, "pmActBlockDevice", "Block Device", &TfrmMain::pmActBlockDeviceClick);
    pmActUnBlockDevice =
        item(device, "pmActUnBlockDevice", "Unblock Device", &TfrmMain::pmActUnBlockDeviceClick);
    device->addSeparator();
    pmUniversalMsg =
        item(device, "pmUniversalMsg", "Universal Msg", &TfrmMain::pmUniversalMsgClick);
    pmUkContext = item(PopupMenuItems, "pmUkContext", "pmUkContext", &TfrmMain::pmUkContextClick);
    QMenu* log = PopupMenuItems->addMenu("Device Log");
    pmLogDatabase = item(log, "pmLogDatabase", "pmLogDatabase", &TfrmMain::pmLogDatabaseClick);
    pmLogClientCore = item(log, "pmLogClientCore", "pmLogClientCore", &TfrmMain::pmLogSelfClick);
    pmLogTimer = item(log, "pmLogTimer", "pmLogTimer", &TfrmMain::pmLogTimerClick);
    PopupMenuItems->addSeparator();
    pmShow = item(PopupMenuItems, "pmShow", "Show Device", &TfrmMain::pmShowClick);
    pmClientForm =
        item(PopupMenuItems, "pmClientForm", "Show Client Form", &TfrmMain::pmClientFormClick);
    // An item view reports this position in viewport coordinates, so it is mapped through the
    // viewport; the table itself would be off by the header. The menu carries no row: its commands
    // read FactualListItem, which eventFilter has already set on the mouse press.
    connect(ListView1, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        PopupMenuItems->popup(ListView1->viewport()->mapToGlobal(pos));
    });
}

void TfrmMain::ApplyColumnWidths() {
    // Until EnvironmentSet has set the model there are no columns to size and no captions to
    // measure, yet a resize can already lead here.
    if (!ListView1->model()) return;
    // The designed widths, but never narrower than a column's caption, so that no caption
    // is cut; "Info" takes what is left.
    const QHeaderView* header = ListView1->horizontalHeader();
    const auto caption = [&](int c) {
        return header->fontMetrics().horizontalAdvance(
                   ListView1->model()->headerData(c, Qt::Horizontal).toString()) +
               12;
    };
    const int available = ListView1->viewport()->width();
    // Kept so that ListResized can tell a new width from a change of height alone.
    listWidth_ = available;
    const QScopedValueRollback applying(applyingWidths_, true);
    int used = 0;
    for (int c = 0; c < int(std::size(kColumnWidths)); ++c) {
        if (c == kInfoColumn) continue;
        const int w = std::max(ScaledToFont(kColumnWidths[c], font()), caption(c));
        ListView1->setColumnWidth(c, w);
        used += w;
    }
    // "Info" comes last because it needs the sum of the others. With 900 available and 610 used it
    // gets 290. With 640 available only 30 would be left, so the minimum of 60, or a wider
    // caption, wins and the list scrolls sideways.
    ListView1->setColumnWidth(
        kInfoColumn, std::max({caption(kInfoColumn), ScaledToFont(60, font()), available - used}));
}

void TfrmMain::ListResized() {
    // Only a new width concerns the columns, and only until the operator has set one: the
    // window finding its size at start shares the width out as designed.
    if (operatorWidths_ || ListView1->viewport()->width() == listWidth_) return;
    ApplyColumnWidths();
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ListView1->viewport() && event->type() == QEvent::MouseButtonPress) {
        // Any button: the row under the pointer becomes the actual row before a pop-up opens.
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const QModelIndex index = ListView1->indexAt(mouse->position().toPoint());
        if (index.isValid()) SetActualListItem(app_.Devices.Row(index.row()));
    } else if (watched == ListView1 && event->type() == QEvent::Resize) {
        // The filter sees the Resize before the table has handled it, when the viewport may still
        // have its old width. The zero timer puts the check off until the event loop runs again
        // and the new width is in place.
        QTimer::singleShot(0, this, [this] { ListResized(); });
    }
    // The event is not swallowed: the table still gets the press to select the row and the resize
    // to lay itself out.
    return QMainWindow::eventFilter(watched, event);
}

// Rebuilds both series from the model at each change instead of adding points, so points that the
// model has dropped vanish as well. Axis positions are milliseconds since the epoch, for the
// limits and the points alike.
void TfrmMain::RefreshChart() {
    const ChartModel& chart = app_.Chart;
    // The maximum goes first: when the span moves forward, a minimum beyond the old maximum would
    // drag the maximum along and change the range once more.
    axisX_->setMax(QDateTime::fromMSecsSinceEpoch(qint64(chart.AxisMax())));
    axisX_->setMin(QDateTime::fromMSecsSinceEpoch(qint64(chart.AxisMin())));
    double top = 0;
    const auto fill = [&top](QXYSeries* series, const std::vector<ChartModel::Point>& points) {
        QList<QPointF> list;
        list.reserve(qsizetype(points.size()));
        for (const auto& p : points) {
            list.append(QPointF(p.x, p.y));
            top = std::max(top, p.y);
        }
        series->replace(list);
    };
    fill(Series1, chart.Series(0));
    fill(Series2, chart.Series(1));
    // Leaves a tenth of free space above the highest point of both series, but shows at least 0 to
    // 10: a top of 50 gives 0 to 55, a top of 4 gives 0 to 10. applyNiceNumbers may then change
    // the range and the tick count to get round labels.
    axisY_->setRange(0, std::max(10.0, top * 1.1));
    axisY_->applyNiceNumbers();
}

// ---------------------------------------------------------------- log and handler

void TfrmMain::Log(const std::string& AMessage, TColor Color) {
    app_.MainLog(AMessage, Color);
}

// Both ways for a caught exception meet here: Command passes the control that raised the signal,
// the application-wide handler the object that was receiving the event.
void TfrmMain::ApplicationException(const QObject* sender, const std::exception* e) {
    app_.HandleEscapedException(sender, e);
}

// Sets the row that the pop-up commands and btnSetSettingsClick act on; null means none. The label
// changes only for a row that has an Id, so with null it keeps the last caption.
void TfrmMain::SetActualListItem(DeviceRowRef row) {
    FactualListItem = std::move(row);
    if (FactualListItem && FactualListItem->Has(DeviceColumn::Id))
        lblAlias->setText(Q(FactualListItem->caption));
}

// ---------------------------------------------------------------- menus and tool bar

bool TfrmMain::CheckSelectedIPs() {
    for (int i = 0; i < lbIPs->count(); ++i)
        if (lbIPs->item(i)->checkState() == Qt::Checked) return true;
    const std::string text = "Can't start server until you select at least one IP to bind to.";
    Log(text, clr::Red);
    dialogs::Error(this, Q(text));
    return false;
}

// The binding controls can be edited only while the server is offline. Nothing here watches the
// server, so each command that changes its state has to call this afterwards, as ServerStarted
// does for the start-up.
void TfrmMain::UpdateServerControls() {
    const bool offline = !Server().ServerOnline();
    lbIPs->setEnabled(offline);
    edPort->setEnabled(offline);
    cbPorts->setEnabled(offline);
    tsOption->setEnabled(offline);
    PageControl1->setTabEnabled(PageControl1->indexOf(tsOption), offline);
}

void TfrmMain::actSpustitServerExecute() {
    if (Server().Active() || !CheckSelectedIPs()) return;
    // Must come before SetActive(true), so that the server opens with the addresses and port
    // chosen now and not with those of an earlier start.
    app_.BoundIPtoServer();
    Server().SetActive(true);
    UpdateServerControls();
}

void TfrmMain::actZastavitServerExecute() {
    if (!Server().Active()) return;
    Server().SetActive(false);
    UpdateServerControls();
}

void TfrmMain::actRezimuVizualniExecute() {
    Server().ClientCoreEnableEvents = true;
    // Checking the new mode first lets the exclusive group release the other one. The group does
    // not let its checked action simply be unchecked, so the reverse order would not work by
    // itself.
    actRezimuVizualni->setChecked(true);
    actRezimBezVizual->setChecked(false);
}

void TfrmMain::actRezimBezVizualExecute() {
    Server().ClientCoreEnableEvents = false;
    actRezimBezVizual->setChecked(true);
    actRezimuVizualni->setChecked(false);
}

void TfrmMain::actZobrazUnrecognizedExecute() {
    // isHidden and not !isVisible: while another tab is in front the panel is not visible although
    // it was never hidden, and the toggle would then show it again instead of hiding it.
    const bool show = Panel3->isHidden();
    Panel3->setVisible(show);
    // Qt has already flipped the action's mark when triggered arrives. This sets it to what the
    // panel really does, since btnShowNotRecognizedContextsClick can toggle the panel without the
    // action.
    actZobrazUnrecognized->setChecked(show);
}

void TfrmMain::actZobrazitGrafExecute() {
    PageControl1->setCurrentWidget(tsChart);
}

void TfrmMain::About1Click() {
    TAboutBox box(this);
    dialogs::Exec(box);
}

// The lamp changes between lit and unlit at each tick, so it blinks whether the server runs or
// not, and the colour tells which. The state is polled here, so a start or stop can take up to a
// second to show.
void TfrmMain::TimerServerTimer() {
    ledServer->SetColor(Server().Active() ? clr::Lime : clr::Red);
    ledServer->SetActive(!ledServer->Active());
}

// ---------------------------------------------------------------- hidden controls

void TfrmMain::btnServerSSClick() {
    if (!Server().Active()) {
        if (CheckSelectedIPs()) {
            app_.BoundIPtoServer();
            Server().SetActive(true);
        }
    } else {
        Server().SetActive(false);
    }
    // Runs on each path, also after a refused start, where it only sets the controls to the same
    // state again.
    UpdateServerControls();
}

void TfrmMain::Button2Click() {
    Server().SendDemandToDisconnectClients();
}

void TfrmMain::Button1Click() {
    Button1->setText("CountConn = " + QString::number(Server().CountConnection()));
}

void TfrmMain::btnOnOffEventsClick() {
    const bool value = !Server().ClientCoreEnableEvents;
    Server().ClientCoreEnableEvents = value;
    btnOnOffEvents->setText(value ? "True" : "False");
}

void TfrmMain::btnShowNotRecognizedContextsClick() {
    Panel3->setVisible(Panel3->isHidden());
}

void TfrmMain::btnSetSettingsClick() {
    if (!FactualListItem) {
        dialogs::Warning(this, "Žádná položka není označená");
        return;
    }
    app_.Devices.SetText(FactualListItem, DeviceColumn::Connected,
                         edtConnected->text().toStdString());
    app_.Devices.SetText(FactualListItem, DeviceColumn::State, edtState->text().toStdString());
}

// ---------------------------------------------------------------- pop-up commands

std::uint64_t TfrmMain::ContextCheck() {
    if (!FactualListItem) return 0;
    const std::uint64_t ctx = app_.Devices.BoundContext(FactualListItem);
    if (ctx == 0) dialogs::Message(this, "Teto periferii neni prirazen zadny Context");
    return ctx;
}

void TfrmMain::SendToActualRow(const std::string& text, const std::string& cmd) {
    if (const std::uint64_t ctx = ContextCheck()) {
        Server().SendMsg(ctx, text, cmd);
        // Uses the ctx the message went to and does not look it up again, so the note belongs to
        // that same connection.
        app_.Devices.NoteCommandSent(FactualListItem, ctx, cmd);
    }
}

void TfrmMain::pmActBlockDeviceClick() {
    SendToActualRow("Server block device", "BT");
}

void TfrmMain::pmActUnBlockDeviceClick() {
    SendToActualRow("Server block device", "BF");
}

void TfrmMain::pmUniversalMsgClick() {
    // Taken before the dialogs open, so the message goes to the connection the device had when the
    // command was chosen, however long the operator types.
    const std::uint64_t ctx = ContextCheck();
    if (!ctx) return;
    const DeviceRowRef row = FactualListItem;  // the dialogs may change the actual row
    const QString text = dialogs::Input(this, "Universal Msg", "Vlozte zpravu:", "");
    const QString cmd = dialogs::Input(this, "Universal Msg", "Vlozte command:", "M");
    // Only commands of at most two characters are sent: "M" and "BT" pass, "BTX" is dropped
    // without a message. An empty command has size 0 and passes too.
    if (cmd.size() <= 2) {
        Server().SendMsg(ctx, text.toStdString(), cmd.toStdString());
        app_.Devices.NoteCommandSent(row, ctx, cmd.toStdString());
    }
}

void TfrmMain::pmUkContextClick() {
    if (const std::uint64_t ctx = ContextCheck()) dialogs::Message(this, QString::number(ctx));
}

// Shared by the three log commands, which differ only in the member pointers and the text. Reading
// and writing happen inside one WithClientCore call, so both touch the same core, and the new
// value leaves the callback through the captured variable for the log line.
void TfrmMain::ToggleClientCoreSwitch(bool (TClientCore::*getter)() const,
                                      void (TClientCore::*setter)(bool), const std::string& text) {
    const std::uint64_t ctx = ContextCheck();
    if (!ctx) return;
    bool value = false;
    const bool found = Server().WithClientCore(ctx, [&](TClientCore& core) {
        value = !(core.*getter)();
        (core.*setter)(value);
    });
    // The row can still name a connection whose core is already gone. The throw is caught by
    // Command and goes to the application's handler, and no log line claims a change that did not
    // happen.
    if (!found) throw std::runtime_error("TfrmMain :: the connection has no client core");
    Log(text + (value ? "True" : "False"), clr::Green);
}

void TfrmMain::pmLogDatabaseClick() {
    ToggleClientCoreSwitch(&TClientCore::LogDatabaseCore, &TClientCore::SetLogDatabaseCore,
                           "client core database log change to: ");
}

void TfrmMain::pmLogSelfClick() {
    ToggleClientCoreSwitch(&TClientCore::LogClientCore, &TClientCore::SetLogClientCore,
                           "client core log self change to: ");
}

void TfrmMain::pmLogTimerClick() {
    ToggleClientCoreSwitch(&TClientCore::LogTimer, &TClientCore::SetLogTimer,
                           "client core log timer change to: ");
}

void TfrmMain::pmShowClick() {
    ContextCheck();
}

// Null for no row, and for a row whose window is not made yet, since qobject_cast passes a null
// pointer through; an object of another class gives null too.
TfrmClient* TfrmMain::DeviceWindow(const DeviceRowRef& row) const {
    return row ? qobject_cast<TfrmClient*>(row->deviceWindow.data()) : nullptr;
}

// Each row gets one window, made at the first call and reused afterwards, so its log goes on
// growing while it is closed. Only FClientContext is renewed at each call, because the device may
// have reconnected in the meantime and the LEDs would otherwise switch the former connection.
void TfrmMain::pmClientFormClick() {
    const std::uint64_t ctx = ContextCheck();
    if (!ctx) return;
    if (TfrmClient* window = DeviceWindow(FactualListItem)) {
        window->FClientContext = ctx;
        window->show();
        window->raise();
        return;
    }
    auto* window = new TfrmClient(this, Server());  // owned by this window
    // Stored on the row, where DeviceWindow finds it at the next call; without it each call would
    // make another window and attach a new, empty log.
    FactualListItem->deviceWindow = window;
    // Whatever terminal the row shows, now or later, writes its lines into this list.
    app_.Devices.AttachDeviceLog(FactualListItem, window->ListBox1Model());
    window->FClientContext = ctx;
    window->move(100, 100);
    window->show();
}
