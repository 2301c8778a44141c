// One result: the same figures as readable lines and as one flat JSON object.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/loadgen/Stats.h"

namespace loadgen {

// A number with a fixed count of decimals, for titles and lines.
std::string Fixed(double value, int decimals);

class Report {
public:
    explicit Report(std::string title) : title_(std::move(title)) {}

    void Number(const std::string& key, const std::string& label, double value, int decimals,
                const std::string& unit = "");
    void Integer(const std::string& key, const std::string& label, std::int64_t value,
                 const std::string& unit = "");
    void Text(const std::string& key, const std::string& label, const std::string& value);
    // p50, p90, p99, max and mean under keys prefix + "_p50_ms" and so on.
    void Latency(const std::string& prefix, const std::string& label, const LatencyRecorder& r);

    void Print(std::ostream& out, bool json) const;

private:
    std::string title_;
    std::vector<std::string> lines_;
    JsonLine json_;
};

}  // namespace loadgen
