// What a client core tells about its terminal, for whoever shows it. The engine names what
// changed; the display decides where it goes and carries it to the main thread.
#pragma once

#include <string>

#include "protocol/LogTypes.h"

// The facts about a terminal that its client core reports as text.
enum class TerminalField {
    State,    // the state the database answered
    Info,     // the last answer or message
    Address,  // the peer's address
};

// Called on the reporting thread (a connection thread, a database worker or the main
// thread); an implementation keeps the order of the calls.
class TerminalDisplay {
public:
    virtual ~TerminalDisplay() = default;
    // False when nothing shows the field. A field the display cannot hold throws
    // std::out_of_range.
    virtual bool FieldChanged(TerminalField field, const std::string& text) = 0;
    // One line of the terminal's log, time included.
    virtual void LogLine(const std::string& line, TColor color) = 0;
};
