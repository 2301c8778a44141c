/*
 * Collects latency samples, reduces them to percentile, maximum and mean in milliseconds, and
 * builds a one-line JSON object. Samples are whole microseconds in 32 bits, and a flag tells
 * PercentileMs whether they must be sorted first. JsonLine turns a value into its final text when
 * it is added, so Text only quotes the keys and joins the pairs.
 */
#include "tools/loadgen/Stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "common/Utf8.h"

namespace loadgen {

void LatencyRecorder::Add(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // Negative times become 0, and anything above 4294967295 us (about 71 minutes) stays at that
    // value instead of wrapping.
    const auto clamped = std::clamp<std::int64_t>(us, 0, std::numeric_limits<std::uint32_t>::max());
    samples_.push_back(static_cast<std::uint32_t>(clamped));
    sorted_ = false;
}

void LatencyRecorder::Merge(const LatencyRecorder& other) {
    samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end());
    sorted_ = samples_.empty();
}

// Const, yet it may reorder samples_, so threads sharing one recorder must not call it at the same
// time.
double LatencyRecorder::PercentileMs(double q) const {
    if (samples_.empty()) return 0.0;
    if (!sorted_) {
        std::sort(samples_.begin(), samples_.end());
        sorted_ = true;
    }
    // Ten samples and q 0.95 give 9.5, rounded up to rank 10 and so index 9; q 0 gives rank 0 and
    // takes index 0.
    const double rank = std::ceil(std::clamp(q, 0.0, 1.0) * double(samples_.size()));
    const std::size_t index = rank < 1.0 ? 0 : std::size_t(rank) - 1;
    return samples_[std::min(index, samples_.size() - 1)] / 1000.0;
}

double LatencyRecorder::MaxMs() const {
    if (samples_.empty()) return 0.0;
    return *std::max_element(samples_.begin(), samples_.end()) / 1000.0;
}

double LatencyRecorder::MeanMs() const {
    if (samples_.empty()) return 0.0;
    const double sum = std::accumulate(samples_.begin(), samples_.end(), 0.0);
    return sum / double(samples_.size()) / 1000.0;
}

void JsonLine::Add(const std::string& key, double value, int decimals) {
    // JSON has no number for NaN or infinity.
    if (!std::isfinite(value)) value = 0.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    fields_.emplace_back(key, buf);
}

void JsonLine::Add(const std::string& key, std::int64_t value) {
    fields_.emplace_back(key, std::to_string(value));
}

void JsonLine::Add(const std::string& key, const std::string& value) {
    fields_.emplace_back(key, JsonQuote(value));
}

std::string JsonLine::Text() const {
    std::string out = "{";
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i) out += ",";
        out += JsonQuote(fields_[i].first) + ":" + fields_[i].second;
    }
    return out + "}";
}

std::string JsonQuote(const std::string& text) {
    return "\"" + utf8::Escape(text, utf8::Escaping::Json) + "\"";
}

}  // namespace loadgen
