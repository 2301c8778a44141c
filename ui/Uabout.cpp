/*
 * Builds the whole About dialog in its constructor: a sunken panel with icon, name, version and a
 * wrapping comment, above a centred OK button. Every widget has a parent, so Qt deletes them and
 * the public pointers merely refer to them. The layout settles the size before the dialog is
 * placed, as centring needs the final rectangle.
 */
#include "ui/Uabout.h"

#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

TAboutBox::TAboutBox(QWidget* owner) : QDialog(owner) {
    // Must run before the pixmap is loaded: resources linked in from a static library do not
    // register themselves.
    Q_INIT_RESOURCE(resources);
    setObjectName("AboutBox");
    setWindowTitle("About");
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* panel = new QFrame(this);
    panel->setObjectName("Panel1");
    // A raised inner and a lowered outer bevel.
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setLineWidth(1);
    // With the side margins of 8 and 9 this gives the minimum width of 298; 161 + 11 spacing + 25
    // button + 2 x 8 margins gives the height of 213.
    panel->setMinimumSize(281, 161);

    ProgramIcon = new QLabel(panel);
    ProgramIcon->setObjectName("ProgramIcon");
    ProgramIcon->setFixedSize(65, 57);
    ProgramIcon->setScaledContents(true);
    ProgramIcon->setPixmap(QPixmap(":/icons/kvt-server.png"));
    ProductName = new QLabel("KVT server", panel);
    ProductName->setObjectName("ProductName");
    Version = new QLabel("Verze 1.4.0", panel);
    Version->setObjectName("Version");
    Comments = new QLabel(
        "Server pro periferní terminály: registruje je, předává jejich zprávy databázi "
        "a doručuje jim plánované události.",
        panel);
    Comments->setObjectName("Comments");
    Comments->setWordWrap(true);
    Comments->setMinimumWidth(232);

    // Icon at 8,8; name at 88,16 and version at 88,40; the comment at 8,104.
    auto* grid = new QGridLayout(panel);
    // Across: 8 margin + 65 icon + 15 spacing = 88. Down: 8 margin + 8 spacer = 16, and the
    // 24-pixel name row leads to 40.
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setHorizontalSpacing(15);
    grid->setVerticalSpacing(0);
    grid->addWidget(ProgramIcon, 0, 0, 3, 1, Qt::AlignTop | Qt::AlignLeft);
    grid->addItem(new QSpacerItem(0, 8), 0, 1);
    grid->addWidget(ProductName, 1, 1, Qt::AlignTop | Qt::AlignLeft);
    grid->addWidget(Version, 2, 1, Qt::AlignTop | Qt::AlignLeft);
    grid->setRowMinimumHeight(1, 24);
    grid->addItem(new QSpacerItem(0, 16, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 0);
    grid->addWidget(Comments, 4, 0, 1, 3);
    // The empty third column takes the spare width, so the name stays beside the icon.
    grid->setColumnStretch(2, 1);

    OKButton = new QPushButton("OK", this);
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    OKButton->setMinimumSize(75, 25);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 9, 8);
    layout->setSpacing(11);
    layout->addWidget(panel, 1);
    layout->addWidget(OKButton, 0, Qt::AlignHCenter);
    // A fixed-size box: its designed client area, or more when the font needs it.
    setMinimumSize(298, 213);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}
