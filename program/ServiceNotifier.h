// Tells systemd how the service is doing through its notify socket: ready once listening,
// stopping at shutdown, and the watchdog fed from the main thread. Does nothing when the
// program was not started with a notify socket.
#pragma once

#include <QTimer>

#include <chrono>
#include <memory>
#include <string>

class ServiceNotifier {
public:
    ServiceNotifier();
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // True when a notify socket was given.
    bool Enabled() const { return enabled_; }
    // Zero when the service manager asked for no watchdog.
    std::chrono::microseconds WatchdogInterval() const { return watchdog_; }

    void Ready(const std::string& status);
    void Stopping();
    void Status(const std::string& status);

    // Main thread: feeds the watchdog at half its interval from a timer of the main thread,
    // so that a main thread that hangs stops feeding it.
    void StartWatchdog();
    // Main thread (after each server tick): feeds the watchdog, at most four times an
    // interval.
    void FeedWatchdog();

private:
    void Send(const std::string& state);
    void Feed();

    bool enabled_ = false;
    std::chrono::microseconds watchdog_{0};
    std::chrono::steady_clock::time_point lastFeed_{};
    std::unique_ptr<QTimer> timer_;
};
