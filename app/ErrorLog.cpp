#include "app/ErrorLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/LogClock.h"
#include "common/Utf8.h"

ErrorLog::ErrorLog(std::string path) : path_(std::move(path)) {}

bool ErrorLog::Append(const std::string& componentPath, const std::string& message) const noexcept {
    try {
        const std::string line = logclock::DateTimeText(logclock::Now()) +
                                 " :: " + utf8::EscapeControls(componentPath) +
                                 " :: E: " + utf8::EscapeControls(message) + "\r\n";
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            ++failures_;
            return false;
        }
        bool ok = true;
        std::string_view rest = line;
        while (ok && !rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n >= 0)
                rest.remove_prefix(static_cast<std::size_t>(n));
            else
                ok = errno == EINTR;
        }
        ok = ::close(fd) == 0 && ok;
        if (!ok) ++failures_;
        return ok;
    } catch (...) {
        ++failures_;
        return false;  // out of memory while building the line: it is lost like any other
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
