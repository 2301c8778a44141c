// The settings file: an INI file that the administrator edits by hand, so every write keeps
// what he wrote (comments, blank lines, unknown sections and keys, spelling, order, line
// ends) and changes nothing but the key written.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An INI text in memory. Sections and keys match case-insensitively (ASCII); the first
// occurrence wins. Values come back as stored, trimmed of spaces and tabs at both ends.
class IniDocument {
public:
    IniDocument() = default;
    explicit IniDocument(std::string_view text);

    // A missing section or key gives the default; a key present with an empty value gives "".
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view def) const;
    // Decimal with an optional sign, or "0x"/"0X" and a hexadecimal value up to 0xFFFFFFFF
    // (two's complement, so 0xFFFFFFFF is -1). Anything else, or a value beyond 32 bits,
    // gives def.
    int ReadInteger(std::string_view section, std::string_view key, int def) const;
    // Stored as an integer: non-zero is true; a value that is no integer gives def.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;
    // Every key of the section with its value, in the file's order (the first of a name
    // that occurs twice).
    std::vector<std::pair<std::string, std::string>> ReadSection(std::string_view section) const;
    // Every line of the section that holds "=", in the file's order: a name that occurs twice
    // twice, and an empty name as "" (for a reader that must say what it does not use).
    std::vector<std::pair<std::string, std::string>> ReadSectionLines(
        std::string_view section) const;

    // Changes the first matching key in place, or appends the key after the last key of the
    // first matching section, or appends a new section at the end. A value cannot keep line
    // breaks or surrounding spaces in INI: CR and LF become spaces, and surrounding spaces
    // are lost at the next read. Names that could not be read back (empty, surrounded by
    // spaces, holding a line break, "]" in a section, "=" in a key) throw
    // std::invalid_argument.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int value);
    void WriteBool(std::string_view section, std::string_view key, bool value);  // 1 / 0

    // The whole text, byte for byte as read apart from the writes.
    std::string Text() const;

    // The number (from 1) of the first line that no reader could make sense of: one that
    // is neither blank, a comment, a section header nor a key in a section, or that holds a
    // control character other than a tab. 0 when every line reads.
    std::size_t FirstStrayLine() const;

private:
    struct Line {
        std::string text;  // without its line end
        std::string eol;   // "\r\n", "\n", or "" for a last line without one
    };

    std::optional<std::size_t> FindKey(std::string_view section, std::string_view key) const;
    std::optional<std::size_t> InsertPosition(std::string_view section) const;
    void InsertLine(std::size_t at, std::string text);

    std::string bom_;  // a UTF-8 byte order mark, kept as found
    std::vector<Line> lines_;
    std::string eol_ = "\n";  // the file's own line end, for the lines we add
};

// The settings file on disk. Every read reads the file afresh; every write is applied at
// once: the current file is read, changed in memory and replaced atomically (a temporary
// file in the same folder, synced, renamed over the original), so a crash leaves either
// the old or the new file. The file keeps its permissions; a new one gets mode 0600
// because it can hold the database password. Nothing is written when nothing changed.
class IniFile {
public:
    explicit IniFile(std::string path);

    const std::string& Path() const { return path_; }

    // A file that is missing or cannot be read reads as empty.
    IniDocument Load() const;

    // How the file stands, for the operator: problem is "" when it reads well, else what is
    // wrong, worded to follow the file's name ("does not exist", "is a folder, not a file",
    // "cannot be read (reason)", "is not a settings file: line N ..."); missing tells the
    // first case apart.
    struct Diagnosis {
        bool missing = false;
        std::string problem;
    };
    Diagnosis Diagnose() const;

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view def) const;
    int ReadInteger(std::string_view section, std::string_view key, int def) const;
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

    // Each throws std::runtime_error naming the file and the OS error when the file cannot
    // be replaced (or exists but cannot be read); the file is then unchanged and no
    // temporary file is left.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int value);
    void WriteBool(std::string_view section, std::string_view key, bool value);

    // Applies several writes in one replacement. When edit throws, the file is untouched.
    void Update(const std::function<void(IniDocument&)>& edit);

private:
    const std::string path_;
};
