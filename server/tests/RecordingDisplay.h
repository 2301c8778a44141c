// A display that keeps what a client core reported, in order, for the engine's tests: the
// engine's side of the boundary ends at these calls.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/TerminalDisplay.h"

namespace testsupport {

class RecordingDisplay final : public TerminalDisplay {
public:
    struct Line {
        std::string text;
        TColor color;
    };
    bool FieldChanged(TerminalField field, const std::string& text) override {
        std::lock_guard l(mutex_);
        fields_.emplace_back(field, text);
        return true;
    }
    void LogLine(const std::string& line, TColor color) override {
        std::lock_guard l(mutex_);
        lines_.push_back({line, color});
    }
    std::vector<Line> Lines() const {
        std::lock_guard l(mutex_);
        return lines_;
    }
    std::vector<std::pair<TerminalField, std::string>> Fields() const {
        std::lock_guard l(mutex_);
        return fields_;
    }

private:
    mutable std::mutex mutex_;  // guards lines_ and fields_, written by the reporting threads
    std::vector<Line> lines_;
    std::vector<std::pair<TerminalField, std::string>> fields_;
};

}  // namespace testsupport
