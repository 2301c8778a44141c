/*
 * Stores each figure twice as it is added, as a readable line and as an entry of one JSON object,
 * and writes nothing until Print. Lines appear in the order of the calls.
 */
#include "tools/loadgen/Report.h"

#include <cstdio>

namespace loadgen {

std::string Fixed(double value, int decimals) {
    // snprintf cuts a result longer than 63 characters instead of writing past the buffer.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

namespace {

// "hold", "10.0" and "s" give "hold: 10.0 s", indented by two; an empty unit leaves no trailing
// blank.
std::string Line(const std::string& label, const std::string& value, const std::string& unit) {
    return "  " + label + ": " + value + (unit.empty() ? "" : " " + unit);
}

}  // namespace

void Report::Number(const std::string& key, const std::string& label, double value, int decimals,
                    const std::string& unit) {
    json_.Add(key, value, decimals);
    lines_.push_back(Line(label, Fixed(value, decimals), unit));
}

void Report::Integer(const std::string& key, const std::string& label, std::int64_t value,
                     const std::string& unit) {
    json_.Add(key, value);
    lines_.push_back(Line(label, std::to_string(value), unit));
}

void Report::Text(const std::string& key, const std::string& label, const std::string& value) {
    json_.Add(key, value);
    lines_.push_back(Line(label, value, ""));
}

// Percentiles are asked for as fractions, 0.50 for the median. The sample count goes into the
// readable line only, so JSON readers do not see how many samples stand behind the figures.
void Report::Latency(const std::string& prefix, const std::string& label,
                     const LatencyRecorder& r) {
    const double p50 = r.PercentileMs(0.50), p90 = r.PercentileMs(0.90);
    const double p99 = r.PercentileMs(0.99), max = r.MaxMs(), mean = r.MeanMs();
    json_.Add(prefix + "_p50_ms", p50);
    json_.Add(prefix + "_p90_ms", p90);
    json_.Add(prefix + "_p99_ms", p99);
    json_.Add(prefix + "_max_ms", max);
    json_.Add(prefix + "_mean_ms", mean);
    lines_.push_back("  " + label + " ms: p50 " + Fixed(p50, 3) + "  p90 " + Fixed(p90, 3) +
                     "  p99 " + Fixed(p99, 3) + "  max " + Fixed(max, 3) + "  mean " +
                     Fixed(mean, 3) + "  (" + std::to_string(r.Count()) + " samples)");
}

void Report::Print(std::ostream& out, bool json) const {
    out << title_ << "\n";
    for (const std::string& l : lines_) out << l << "\n";
    // The JSON comes last and on its own line, so a script can pick it out of the output.
    if (json) out << json_.Text() << "\n";
    out.flush();
}

}  // namespace loadgen
