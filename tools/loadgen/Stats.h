// Figures that every mode reports: latency percentiles, error counts, and one flat JSON line
// that the benchmark script reads without a JSON library.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace loadgen {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}
inline double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Latencies in microseconds. Kept exactly (the runs are bounded), so percentiles are exact.
class LatencyRecorder {
public:
    void Add(Clock::duration d);
    void Merge(const LatencyRecorder& other);
    std::size_t Count() const { return samples_.size(); }
    // q in [0, 1]; nearest-rank; 0 when empty. Sorts lazily.
    double PercentileMs(double q) const;
    double MaxMs() const;
    double MeanMs() const;

private:
    mutable std::vector<std::uint32_t> samples_;
    mutable bool sorted_ = true;
};

// Keys and values of one output line, in insertion order; values are numbers or strings.
class JsonLine {
public:
    void Add(const std::string& key, double value, int decimals = 3);
    void Add(const std::string& key, std::int64_t value);
    void Add(const std::string& key, int value) { Add(key, std::int64_t(value)); }
    void Add(const std::string& key, std::size_t value) { Add(key, std::int64_t(value)); }
    void Add(const std::string& key, const std::string& value);
    void Add(const std::string& key, const char* value) { Add(key, std::string(value)); }
    std::string Text() const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Text with JSON string escapes, quotes included.
std::string JsonQuote(const std::string& text);

}  // namespace loadgen
