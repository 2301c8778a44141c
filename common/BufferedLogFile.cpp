/*
 * Collects log lines in memory and appends them to one file in batches. Add escapes and queues a
 * line and calls Flush above the threshold; Flush joins the queue into one string, writes it and
 * trims the queue by what the file took. lost_ and lastError_ carry the outcome of failed writes
 * into the texts that Report hands to the owner's callback.
 */
#include "common/BufferedLogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/LogFileMode.h"
#include "common/Utf8.h"

BufferedLogFile::BufferedLogFile(std::string folder, std::string name, std::size_t flushAbove,
                                 std::size_t reserve)
    : folder_(std::move(folder)), name_(std::move(name)), flushAbove_(flushAbove) {
    lines_.reserve(reserve);
    Open();
}

BufferedLogFile::~BufferedLogFile() {
    if (!Flush()) {
        Report("Log file " + path_ + " cannot be written at close (" + std::strerror(lastError_) +
               "); " + std::to_string(lost_.Count() + lines_.size()) + " lines lost");
    }
    if (fd_ >= 0) ::close(fd_);
}

// Swallows whatever OnTrouble throws: the destructor calls this too, and an exception leaving it
// would end the process.
void BufferedLogFile::Report(const std::string& text) {
    if (text.empty()) return;
    try {
        if (OnTrouble) OnTrouble(text);
    } catch (...) {
        // The report is best effort; the log goes on without it.
    }
}

void BufferedLogFile::Open() {
    path_ = folder_ + name_;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    if (fd < 0)
        throw std::runtime_error("Cannot open file \"" + path_ + "\". " + std::strerror(errno));
    // The old file is closed only once the new one is open, so a throw above leaves fd_ usable.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void BufferedLogFile::Reopen(std::string folder) {
    folder_ = std::move(folder);
    Open();
}

bool BufferedLogFile::Add(const std::string& line) {
    lines_.push_back(utf8::EscapeControls(line) + "\r\n");
    if (lines_.size() <= flushAbove_) return true;
    if (Flush()) return true;
    // A failed Flush leaves at least one byte unwritten, so the queue is not empty here.
    lines_.pop_back();
    Report(lost_.Lose("Log file", path_, lastError_));
    return false;
}

bool BufferedLogFile::Flush() {
    if (lines_.empty()) return true;
    std::string batch;
    for (const auto& l : lines_) batch += l;
    std::size_t done = 0;
    while (done < batch.size()) {
        const ssize_t n = ::write(fd_, batch.data() + done, batch.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so ENOSPC serves as the reason.
            lastError_ = n < 0 ? errno : ENOSPC;
            break;
        }
        done += std::size_t(n);
    }
    if (done == batch.size()) {
        lines_.clear();
        Report(lost_.Written("Log file", path_));
        return true;
    }
    // Keep only what did not reach the file, so that nothing is written twice.
    std::size_t skip = done;
    // With lines of 10 and 20 bytes and done at 14, the first line goes and the second loses its
    // first 4 bytes.
    auto it = lines_.begin();
    while (it != lines_.end() && skip >= it->size()) skip -= (it++)->size();
    lines_.erase(lines_.begin(), it);
    if (!lines_.empty() && skip) lines_.front().erase(0, skip);
    return false;
}

void BufferedLogFile::WriteForCrash() const noexcept {
    for (const std::string& line : lines_) {
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += std::size_t(n);
        }
    }
}
