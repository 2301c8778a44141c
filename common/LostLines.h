// How many lines a log file could not take since it last took one, and the wording of the two
// reports that keep a full disk from being silent: the first loss, and the recovery with the
// count. Not thread-safe: its owner's lock guards it.
#pragma once

#include <cstring>
#include <string>

class LostLines {
public:
    // The reports name the file as kind + " " + path ("Log file /x/y.txt"), built only when
    // there is something to report: Written runs at every successful write.

    // One more line lost; the report to make when it is the first since writing worked, else
    // empty.
    std::string Lose(const char* kind, const std::string& path, int error) {
        if (count_++ > 0) return {};
        return std::string(kind) + " " + path + " cannot be written (" + std::strerror(error) +
               "); lines are being lost: 1 so far";
    }
    // The file took a write; the report to make when lines were lost before it, else empty.
    std::string Written(const char* kind, const std::string& path) {
        if (count_ == 0) return {};
        std::string text = std::string(kind) + " " + path + " is written again; " +
                           std::to_string(count_) + " lines were lost";
        count_ = 0;
        return text;
    }
    std::size_t Count() const { return count_; }

private:
    std::size_t count_ = 0;
};
