#include "server/MainThreadPost.h"

#include <mutex>

#include <QCoreApplication>

namespace {
// Qt guards its posted-event list with a lock of its own that ThreadSanitizer cannot see, so
// two threads that post at once look to it like a race inside Qt. Posting under this lock as
// well makes the order visible; Qt's lock serialises the posts all the same.
std::mutex postMutex;
}  // namespace

void PostToMainThread(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        fn();
        return;
    }
    std::lock_guard l(postMutex);
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void PostToMainThread(QObject* context, std::function<void()> fn) {
    if (!QCoreApplication::instance()) {
        fn();
        return;
    }
    std::lock_guard l(postMutex);
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}
