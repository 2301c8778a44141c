// A log file beside the program that is written in batches: lines wait in memory and go to
// the end of the file in one write once the buffer passes its threshold, and at Flush.
// Not thread-safe: its owner's lock guards it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/LostLines.h"

class BufferedLogFile {
public:
    // Opens (or creates) folder + name for appending; throws std::runtime_error naming the
    // file and the reason when it can do neither.
    BufferedLogFile(std::string folder, std::string name, std::size_t flushAbove,
                    std::size_t reserve);
    ~BufferedLogFile();
    BufferedLogFile(const BufferedLogFile&) = delete;
    BufferedLogFile& operator=(const BufferedLogFile&) = delete;

    // Buffers one line (made one line: control characters are escaped; CR LF is added).
    // When the buffer then holds more than the threshold, everything is written. A failed
    // write loses this line only: the others stay for the next batch. False when lost.
    bool Add(const std::string& line);
    // Writes every buffered line; false when the file refused them (they stay buffered).
    bool Flush();
    // The process is crashing: writes the buffered lines as they are, line by line, without
    // allocating (a signal handler calls it). They stay buffered.
    void WriteForCrash() const noexcept;
    // Closes the file and opens the same name in another folder; lines still buffered go
    // there with the next batch.
    void Reopen(std::string folder);

    std::size_t Buffered() const { return lines_.size(); }
    const std::string& Path() const { return path_; }
    // Lines lost since writing last failed (0 while the file is written).
    std::size_t Lost() const { return lost_.Count(); }

    // Told once when writing starts to fail (the reason, one line lost) and once when the
    // file is written again (every line lost meanwhile), so that a full disk is never
    // silent. Runs under the owner's lock.
    std::function<void(const std::string& text)> OnTrouble;

private:
    void Open();
    void Report(const std::string& text);

    std::string folder_;
    const std::string name_;
    std::string path_;
    const std::size_t flushAbove_;
    std::vector<std::string> lines_;
    int fd_ = -1;
    LostLines lost_;
    int lastError_ = 0;
};
