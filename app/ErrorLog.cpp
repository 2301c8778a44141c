/*
 * Appends one escaped line per call to a file opened just for it, and counts the lines that fail.
 * Success goes through the tracker's Written and failure through its Lose; the text either one
 * returns is passed to the OnTrouble callback unless it is empty.
 */
#include "app/ErrorLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/LogClock.h"
#include "common/LogFileMode.h"
#include "common/Utf8.h"

ErrorLog::ErrorLog(std::string path) : path_(std::move(path)) {}

bool ErrorLog::Append(const std::string& componentPath, const std::string& message) const noexcept {
    int err = 0;
    try {
        const std::string line = logclock::DateTimeText(logclock::Now()) +
                                 " :: " + utf8::EscapeControls(componentPath) +
                                 " :: E: " + utf8::EscapeControls(message) + "\r\n";
        const int fd =
            ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
        bool ok = fd >= 0;
        if (!ok) err = errno;
        std::string_view rest = line;
        // write() may take only part of the line: if 20 of 60 bytes go out, the loop goes on with
        // the other 40. An interrupted call is simply repeated.
        while (ok && !rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n > 0) {
                rest.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // A return of 0 sets no errno, so a full disk is reported in its place.
                err = n < 0 ? errno : ENOSPC;
                ok = false;
            }
        }
        // The descriptor is closed after a failed write as well, but a close error counts only if
        // all went well before, so the first error is the one reported.
        if (fd >= 0 && ::close(fd) != 0 && ok) {
            err = errno;
            ok = false;
        }
        if (ok) {
            Report(lost_.Written("Error log", path_));
            return true;
        }
    } catch (...) {
        err = ENOMEM;  // out of memory while building the line: it is lost like any other
    }
    ++failures_;
    try {
        Report(lost_.Lose("Error log", path_, err));
    } catch (...) {
        // Out of memory for the report's text: the line is lost and counted all the same.
    }
    return false;
}

// Exceptions from the callback end here, because one that left a noexcept function would terminate
// the program.
void ErrorLog::Report(const std::string& text) const noexcept {
    if (text.empty()) return;
    try {
        if (OnTrouble) OnTrouble(text);
    } catch (...) {
    }
}

std::string ErrorLog::ComponentPath(const std::vector<std::string>& namesFromSenderToTop) {
    std::string path;
    for (const std::string& name : namesFromSenderToTop) path += ">" + name;
    return path;
}

std::string ErrorLog::ErrorBoxText(const std::string& className, const std::string& message) {
    return className + ":: application exception :: " + message;
}
