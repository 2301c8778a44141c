// The server's counters in the Prometheus data model, collected afresh at every scrape.
#pragma once

#include <prometheus/collectable.h>

#include <functional>
#include <string>
#include <vector>

class ErrorLog;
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

private:
    TzrTCPServer& server_;
    const ErrorLog& errors_;
};
