// The server's counters in the Prometheus data model, collected afresh at every scrape.
#pragma once

#include <prometheus/collectable.h>

#include <functional>
#include <string>
#include <vector>

class AdminAccess;
class ErrorLog;
class TClusterNode;
class TzrTCPServer;

class ServerMetrics : public prometheus::Collectable {
public:
    // Both must outlive this object. Collect is safe from any thread.
    ServerMetrics(TzrTCPServer& server, const ErrorLog& errors);

    std::vector<prometheus::MetricFamily> Collect() const override;
    // The families in the text exposition format.
    std::string Text() const;
    // How many web console pages have their event stream open (set before serving).
    std::function<std::size_t()> ConsoleStreams;
    std::function<std::size_t()> ConsoleDeviceLines;
    // The logins and commands of the admin interface (set before serving; may stay null).
    const AdminAccess* Access = nullptr;
    // Whether a read of the database succeeds now, as /health says (set before serving).
    std::function<bool()> DatabaseReachable;

private:
    // The node's own series, and its name on every series.
    static void AddCluster(TClusterNode& cluster, std::vector<prometheus::MetricFamily>& out);

    TzrTCPServer& server_;
    const ErrorLog& errors_;
};
