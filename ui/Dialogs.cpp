/*
 * Shows the window's modal boxes, or passes each as a Request to the hook when one is set. Each
 * function checks the hook first and returns without opening a box if it has answered. Only Input
 * uses the answer itself; Exec takes the result from the dialog.
 */
#include "ui/Dialogs.h"

#include <QDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace dialogs {
namespace {

Hook& CurrentHook() {
    static Hook hook;
    return hook;
}

// Needs a hook to be set: calling an empty std::function throws.
std::optional<QString> Ask(const Request& r) {
    return CurrentHook()(r);
}

// The program's name as the operator knows it. Not the application's display name: the
// window system would append that to every window's caption.
QString Caption() {
    return QStringLiteral("KVT server");
}

}  // namespace

void SetHook(Hook hook) {
    CurrentHook() = std::move(hook);
}

void Message(QWidget* parent, const QString& text) {
    if (CurrentHook()) {
        Ask({Kind::Message, Caption(), text, {}});
        return;
    }
    QMessageBox::information(parent, Caption(), text);
}

void Error(QWidget* parent, const QString& text) {
    if (CurrentHook()) {
        Ask({Kind::Error, Caption(), text, {}});
        return;
    }
    QMessageBox::critical(parent, Caption(), text);
}

void Warning(QWidget* parent, const QString& text) {
    if (CurrentHook()) {
        Ask({Kind::Warning, Caption(), text, {}});
        return;
    }
    QMessageBox::warning(parent, Caption(), text);
}

QString Input(QWidget* parent, const QString& title, const QString& prompt,
              const QString& defaultText) {
    std::optional<QString> answer;
    if (CurrentHook()) {
        answer = Ask({Kind::Input, title, prompt, defaultText});
    } else {
        bool ok = false;
        const QString text =
            QInputDialog::getText(parent, title, prompt, QLineEdit::Normal, defaultText, &ok);
        if (ok) answer = text;
    }
    // Cancel and a hook's empty answer both end here as the default text, so a caller can't tell
    // them from an accepted default.
    return answer.value_or(defaultText);
}

int Exec(QDialog& dialog) {
    if (CurrentHook()) {
        // The hook gets the dialog itself and can accept or reject it; untouched, a new dialog's
        // result is 0, as for a rejected one.
        Ask({Kind::Dialog, dialog.windowTitle(), {}, {}, &dialog});
        return dialog.result();
    }
    return dialog.exec();
}

}  // namespace dialogs
