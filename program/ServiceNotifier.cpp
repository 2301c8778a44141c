/*
 * Sends state strings to systemd's notify socket if NOTIFY_SOCKET is set and not empty, and
 * otherwise stays silent. Watchdog messages come from a timer and from the owner's own calls. Both
 * record the time sent, which keeps the owner's calls from sending too often.
 */
#include "program/ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

ServiceNotifier::ServiceNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    enabled_ = socket && *socket;
    std::uint64_t usec = 0;
    if (enabled_ && sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
}

ServiceNotifier::~ServiceNotifier() = default;

void ServiceNotifier::Send(const std::string& state) {
    if (enabled_) sd_notify(0, state.c_str());
}

void ServiceNotifier::Ready(const std::string& status) {
    Send("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::Stopping() {
    // Stopped first, so that no WATCHDOG=1 follows STOPPING=1; FeedWatchdog also sends nothing
    // once the timer is inactive.
    if (timer_) timer_->stop();
    Send("STOPPING=1\nSTATUS=Shutting down");
}

void ServiceNotifier::Status(const std::string& status) {
    Send("STATUS=" + status);
}

void ServiceNotifier::Feed() {
    lastFeed_ = std::chrono::steady_clock::now();
    Send("WATCHDOG=1");
}

void ServiceNotifier::StartWatchdog() {
    if (!enabled_ || watchdog_.count() == 0) return;
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 2));
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { Feed(); });
    timer_->start();
    Feed();
}

void ServiceNotifier::FeedWatchdog() {
    if (!timer_ || !timer_->isActive()) return;
    // With a 300 ms interval, a call within 75 ms of the last feed sends nothing.
    if (std::chrono::steady_clock::now() - lastFeed_ >= watchdog_ / 4) Feed();
}
