// Every modal box of the operator window goes through here, so that tests can answer them
// without a person: a hook, when set, is asked instead of showing the box.
#pragma once

#include <QString>

#include <functional>
#include <optional>

class QDialog;
class QWidget;

namespace dialogs {

enum class Kind {
    Message,  // a plain message box with OK
    Error,    // an error box with OK
    Warning,  // a warning box with OK
    Input,    // a line of text; the answer, or none for Cancel
    Dialog,   // a dialog of our own, such as the About box
};

struct Request {
    Kind kind;
    QString title;
    QString text;         // the box's text, or the input box's prompt
    QString defaultText;  // the input box's default
    QDialog* dialog = nullptr;
};

// The hook answers an input box with its text or none (Cancel); other answers are ignored.
using Hook = std::function<std::optional<QString>(const Request&)>;
// Replaces the hook (an empty one shows the boxes again). Main thread; for tests.
void SetHook(Hook hook);

void Message(QWidget* parent, const QString& text);
void Error(QWidget* parent, const QString& text);
void Warning(QWidget* parent, const QString& text);
// An input box; Cancel yields the default text.
QString Input(QWidget* parent, const QString& title, const QString& prompt,
              const QString& defaultText);
// Shows a dialog modally and answers its result.
int Exec(QDialog& dialog);

}  // namespace dialogs
