/*
 * Builds a device's log window and lets its two LEDs act as switches on that device's client core.
 * A click inverts the LED's state, hands the new value to WriteSwitch, which reaches the core
 * through the server by FClientContext, and then updates the LED. Both LEDs start lit and green.
 */
#include "ui/UClient.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

#include "server/zrTCPServer.h"
#include "ui/Colors.h"
#include "ui/Led.h"
#include "ui/LogView.h"

TfrmClient::TfrmClient(QWidget* owner, TzrTCPServer& server)
    : QWidget(owner, Qt::Window), server_(server) {
    setObjectName("frmClient");
    setWindowTitle("frmClient");
    resize(516, 216);

    auto* pages = new QTabWidget(this);
    pages->setObjectName("PageControl1");
    auto* tab = new QWidget;
    tab->setObjectName("tbsClientLog");
    pages->addTab(tab, "tbsClientLog");

    auto* panel = new QFrame(tab);
    panel->setObjectName("Panel1");
    panel->setFixedHeight(29);
    LedLogComm = new TLed(panel);
    LedLogComm->setObjectName("LedLogComm");
    lbLogCommunicationProtocol = new QLabel("lbLogCommunicationProtocol", panel);
    lbLogCommunicationProtocol->setObjectName("lbLogCommunicationProtocol");
    LedLogDb = new TLed(panel);
    LedLogDb->setObjectName("LedLogDb");
    lbLogDatabase = new QLabel("lbLogDatabase", panel);
    lbLogDatabase->setObjectName("lbLogDatabase");
    for (TLed* led : {LedLogComm, LedLogDb}) {
        led->SetActive(true);
        led->SetColor(clr::LedGreen);
    }
    // The LEDs at 172 and 336, each label 6 pixels right of its LED.
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(172, 5, 4, 0);
    row->setSpacing(6);
    row->addWidget(LedLogComm, 0, Qt::AlignTop);
    row->addWidget(lbLogCommunicationProtocol, 0, Qt::AlignTop);
    // 194 is where the first label begins: 172 of margin, 16 of LED and 6 of spacing. A label 100
    // pixels wide gets 336 - 194 - 100 = 42 of extra space; one wider than 142 gets 0 instead of a
    // negative amount.
    row->addSpacing(std::max(0, 336 - 194 - lbLogCommunicationProtocol->sizeHint().width()));
    row->addWidget(LedLogDb, 0, Qt::AlignTop);
    row->addWidget(lbLogDatabase, 0, Qt::AlignTop);
    row->addStretch(1);

    auto* list = new LogListView(16, tab);
    list->setObjectName("ListBox1");
    list->setModel(&lines_);
    ListBox1 = list;

    StackPanelOverList(tab, panel, list);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pages);

    connect(LedLogComm, &TLed::OnClick, this, &TfrmClient::LedLogCommClick);
    connect(LedLogDb, &TLed::OnClick, this, &TfrmClient::LedLogDbClick);
}

// Takes a member pointer so that both click handlers share one lookup. The core is looked up by
// connection number each time and no pointer to it is kept, because the connection can end between
// two clicks.
void TfrmClient::WriteSwitch(void (TClientCore::*setter)(bool), bool value) {
    // A connection that has ended has no client core any more: only the LED changes.
    if (FClientContext != 0)
        server_.WithClientCore(FClientContext, [&](TClientCore& core) { (core.*setter)(value); });
}

void TfrmClient::LedLogCommClick() {
    const bool value = !LedLogComm->Active();
    WriteSwitch(&TClientCore::SetLogCommunicationProtocol, value);
    LedLogComm->SetActive(value);
}

void TfrmClient::LedLogDbClick() {
    const bool value = !LedLogDb->Active();
    WriteSwitch(&TClientCore::SetLogDatabaseCore, value);
    LedLogDb->SetActive(value);
}
