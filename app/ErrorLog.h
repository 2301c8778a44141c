// The application-wide error log: one line per exception that reached the program's last
// handler, appended to "errorlog.txt" beside the program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/LostLines.h"

class ErrorLog {
public:
    explicit ErrorLog(std::string path);

    const std::string& Path() const { return path_; }

    // Appends "<date and time> :: <component path> :: E: <message>" and CR LF, opening and
    // closing the file for this one line (it is created when missing). Control characters
    // and backslashes in the path and the message are escaped, so a line stays one line.
    // When the file cannot be opened or written the line is lost and the result is false;
    // it never throws, since it runs inside the last handler there is.
    bool Append(const std::string& componentPath, const std::string& message) const noexcept;

    // Told once when writing starts to fail and once when it works again, with the number
    // of lines lost meanwhile.
    std::function<void(const std::string& text)> OnTrouble;

    // ">" and the name of each owned component, from the sender up; the ownerless top is
    // not in the list. {"TimerServer", "frmMain"} gives ">TimerServer>frmMain"; {} gives "".
    static std::string ComponentPath(const std::vector<std::string>& namesFromSenderToTop);
    // The error box's text: the class name, ":: application exception :: " and the message.
    static std::string ErrorBoxText(const std::string& className, const std::string& message);

    // Lines that could not be written.
    std::uint64_t WriteFailures() const { return failures_.load(); }

private:
    void Report(const std::string& text) const noexcept;

    const std::string path_;
    // Main thread only, like every use of the error log.
    mutable LostLines lost_;
    mutable std::atomic<std::uint64_t> failures_{0};
};
