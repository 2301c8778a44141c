// The application object's last handler: whatever a main-thread event handler lets escape
// is caught around the event's delivery and handed to OnException with the receiver, so
// the program goes on instead of ending. Base is QCoreApplication (headless) or
// QApplication (window).
#pragma once

#include <QCoreApplication>

#include <exception>
#include <functional>
#include <string>

// The component path of an object: ">" and the name of each named object from it up to
// its top-level parent. The application object itself, and objects without a name (the
// toolkit's own parts), are not named: ">TimerServer>frmMain", or "" for the application.
std::string ComponentPathOf(const QObject* object);

template <class Base>
class ExceptionSafeApplication : public Base {
public:
    using Base::Base;

    // Called on the main thread; the receiver may be nullptr. A nullptr exception means one
    // that is not a std::exception.
    std::function<void(QObject* receiver, const std::exception* e)> OnException;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return Base::notify(receiver, event);
        } catch (const std::exception& e) {
            Report(receiver, &e);
        } catch (...) {
            Report(receiver, nullptr);
        }
        return false;
    }

private:
    void Report(QObject* receiver, const std::exception* e) noexcept {
        try {
            if (OnException) OnException(receiver, e);
        } catch (...) {
            // The handler itself failed (out of memory): nothing is left to tell.
        }
    }
};
