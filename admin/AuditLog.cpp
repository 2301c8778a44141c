/*
 * Appends audit entries to one text file and reads the newest matching ones back. Write stamps and
 * escapes the text, then adds it as one line under a lock; Last scans only the tail of the file
 * and keeps the lines that Matches accepts. The two share nothing but the file's line format, so a
 * change to the wording of entries must be mirrored in the patterns of Matches.
 */
#include "admin/AuditLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <fstream>

#include "common/LogClock.h"
#include "common/Utf8.h"

namespace {

std::string Stamp() {
    const std::time_t t = std::chrono::system_clock::to_time_t(logclock::Now());
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

bool Matches(std::string_view line, const AuditLog::Filter& f) {
    // ISO stamps sort as text, so only as many characters as the filter has are compared:
    // "2024-05-01T10:30" lets a line stamped 10:30:59 pass.
    if (!f.since.empty() && line.substr(0, f.since.size()) < f.since) return false;
    if (!f.user.empty() && line.find(" :: " + f.user + " (") == std::string_view::npos)
        return false;
    if (!f.device.empty()) {
        // A command's target follows its name: ":: block 3 ::" or ":: message 3 \"M\" ...".
        // A refusal names the request's path: "POST /devices/3/block".
        bool found = line.find("/devices/" + f.device + "/") != std::string_view::npos;
        for (const char* command : {"block ", "unblock ", "message "}) {
            const std::string key = ":: " + std::string(command) + f.device;
            for (auto at = line.find(key); at != std::string_view::npos && !found;
                 at = line.find(key, at + 1)) {
                // The identifier must end here, or device 3 would also match ":: block 31".
                const auto end = at + key.size();
                found = end == line.size() || line[end] == ' ';
            }
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace

void AuditLog::Write(std::string_view text) {
    const std::string line = Stamp() + " :: " + utf8::EscapeControls(text) + "\n";
    std::lock_guard l(mutex_);
    // O_APPEND puts the write at the file's current end; the mode counts only when the file is
    // created.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::vector<std::string> AuditLog::Last(const Filter& filter, std::size_t n) const {
    std::ifstream in(path_, std::ios::binary);
    if (!in || n == 0) return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A file of 5 MiB is read from 1 MiB on, a smaller one from its start.
    const std::streamoff from = size > std::streamoff(kTailBytes) ? size - kTailBytes : 0;
    in.seekg(from);
    std::string line;
    if (from > 0) std::getline(in, line);  // a line cut by the start of the window
    std::deque<std::string> last;
    while (std::getline(in, line)) {
        if (!Matches(line, filter)) continue;
        last.push_back(line);
        // Dropping the oldest match as soon as there are more than n bounds the memory by n and
        // keeps file order.
        if (last.size() > n) last.pop_front();
    }
    return {last.begin(), last.end()};
}
