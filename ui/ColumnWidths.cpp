/*
 * Keeps the column widths of a list's header as comma-separated text under one key of the settings
 * file. Restore reads the text, lets ParseColumnWidths accept or reject it as a whole and then
 * resizes the columns. Changed only restarts a one-shot timer; its timeout, or SaveIfPending
 * before that, runs Save, which writes the widths as they are at that moment. A rejected value or
 * a failed write is told through problem_.
 */
#include "ui/ColumnWidths.h"

#include <QHeaderView>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <string_view>
#include <vector>

#include "app/IniFile.h"
#include "common/Utf8.h"

namespace {

// Long enough that a drag of a column's edge ends before the file is written.
constexpr std::chrono::milliseconds kSaveDelay{1000};

// A stored value in a log line: a hand edit can hold anything, of any length.
constexpr std::size_t kShownValueLength = 80;

// The result is a view into s, so the text behind s must outlive it.
std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Cut first and escaped afterwards, so that no escape sequence is split.
std::string Shown(std::string_view value) {
    std::string shown = utf8::Prefix(value, kShownValueLength);
    if (shown.size() < value.size()) shown += "...";
    return utf8::EscapeControls(shown);
}

// What a stored value gives for a list of `columns` columns: every width, or none and the
// reason. An empty value gives none and no reason: the designed widths, as without the key.
struct StoredColumnWidths {
    std::vector<int> widths;
    std::string problem;
};

StoredColumnWidths ParseColumnWidths(std::string_view value, int columns) {
    const std::string_view text = Trim(value);
    if (text.empty()) return {};
    // One more than the commas: "110,80,20" has two, hence three widths. "110,,20" also counts as
    // three and fails below on its empty item.
    const auto found = std::count(text.begin(), text.end(), ',') + 1;
    if (found != columns)
        return {{},
                "expected " + std::to_string(columns) + " widths, found " + std::to_string(found)};
    std::vector<int> widths;
    // The <= lets a trailing comma show: for "110," start becomes 4, the size, and the empty last
    // item is rejected. Without a comma left, start ends at size + 1 and the loop stops.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = Trim(text.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) return {{}, "a width is empty"};
        int width = 0;
        const char* const last = item.data() + item.size();
        const auto [end, ec] = std::from_chars(item.data(), last, width);
        // On overflow from_chars still passes over all the digits, so 99999999999 gets the message
        // about the range, while "80px" stops at the p and is no number.
        if (end != last || (ec != std::errc{} && ec != std::errc::result_out_of_range))
            return {{}, "\"" + Shown(item) + "\" is not a whole number of pixels"};
        if (ec != std::errc{} || width < kMinColumnWidth || width > kMaxColumnWidth)
            return {{},
                    Shown(item) + " is not a width from " + std::to_string(kMinColumnWidth) +
                        " to " + std::to_string(kMaxColumnWidth) + " pixels"};
        widths.push_back(width);
    }
    return {std::move(widths), {}};
}

std::string FormatColumnWidths(const std::vector<int>& widths) {
    std::string text;
    for (const int w : widths) text += (text.empty() ? "" : ",") + std::to_string(w);
    return text;
}

}  // namespace

SavedColumnWidths::SavedColumnWidths(QHeaderView& header, std::string settingsPath,
                                     std::string section, std::string key,
                                     std::function<void(const std::string&)> problem)
    : QObject(&header),
      header_(header),
      settingsPath_(std::move(settingsPath)),
      section_(std::move(section)),
      key_(std::move(key)),
      problem_(std::move(problem)),
      pending_(new QTimer(this)) {
    pending_->setSingleShot(true);
    pending_->setInterval(kSaveDelay);
    connect(pending_, &QTimer::timeout, this, &SavedColumnWidths::Save);
}

bool SavedColumnWidths::Restore() {
    // Without columns there is nothing to compare the value with, so it is neither read nor
    // complained about.
    if (header_.count() == 0) return false;
    const std::string value = IniFile(settingsPath_).ReadString(section_, key_, "");
    const StoredColumnWidths stored = ParseColumnWidths(value, header_.count());
    if (!stored.problem.empty())
        problem_("[" + section_ + "] " + key_ + " '" + Shown(value) + "' in " + settingsPath_ +
                 " is not used: " + stored.problem + "; the designed widths are used");
    if (stored.widths.empty()) return false;
    // A non-empty result has exactly count() widths, so the index stays in range.
    for (int c = 0; c < header_.count(); ++c) header_.resizeSection(c, stored.widths[c]);
    return true;
}

void SavedColumnWidths::Changed() {
    // Starting a running timer begins the delay anew: changes at 0 and 600 ms lead to one write at
    // 1600 ms.
    pending_->start();
}

void SavedColumnWidths::SaveIfPending() {
    if (!pending_->isActive()) return;
    // Stopped first, so that the timeout can't write the same change again.
    pending_->stop();
    Save();
}

void SavedColumnWidths::Save() {
    std::vector<int> widths;
    // Clamped to the range that ParseColumnWidths accepts; a hidden column, whose size Qt gives as
    // 0, is stored as 8.
    for (int c = 0; c < header_.count(); ++c)
        widths.push_back(std::clamp(header_.sectionSize(c), kMinColumnWidth, kMaxColumnWidth));
    try {
        IniFile(settingsPath_).WriteString(section_, key_, FormatColumnWidths(widths));
    } catch (const std::exception& e) {
        // The widths are a convenience: the window goes on with them, unsaved.
        problem_("[" + section_ + "] " + key_ + " not saved: " + e.what());
    }
}
