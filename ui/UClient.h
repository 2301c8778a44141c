// TfrmClient: one device's own log, each line in its colour, with two LED switches for the
// device's logging. The main window makes one per device row and keeps it.
#pragma once

#include <QWidget>

#include <cstdint>

#include "app/DisplayModels.h"
#include "server/UClientCore.h"

class QLabel;
class QListView;
class TLed;
class TzrTCPServer;

class TfrmClient : public QWidget {
    Q_OBJECT
public:
    // owner: the main window, which keeps it until it goes itself.
    TfrmClient(QWidget* owner, TzrTCPServer& server);

    // The connection whose client core the LEDs switch (0: none). The main window sets it
    // each time it shows the window.
    std::uint64_t FClientContext = 0;

    LogListModel* ListBox1Model() { return &lines_; }

    TLed* LedLogComm;
    TLed* LedLogDb;
    QLabel* lbLogCommunicationProtocol;
    QLabel* lbLogDatabase;
    QListView* ListBox1;

private:
    void LedLogCommClick();
    void LedLogDbClick();
    // Stores value in one of the client core's switches, if the connection still has one.
    void WriteSwitch(void (TClientCore::*setter)(bool), bool value);

    TzrTCPServer& server_;
    LogListModel lines_;  // never trimmed
};
