// Hands work to the main thread's event loop. The engine switches its tick this way, and
// the display carries every change of a model this way.
#pragma once

#include <QObject>

#include <functional>

// Runs fn on the main thread, after everything posted before it (FIFO per process). Without
// an application object there is no event loop, and fn runs at once.
void PostToMainThread(std::function<void()> fn);
// The same, dropped if context (an object of the main thread) is destroyed first.
void PostToMainThread(QObject* context, std::function<void()> fn);
