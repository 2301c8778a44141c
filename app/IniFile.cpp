/*
 * Reads and edits INI text, and replaces the settings file on disk. A document keeps its raw lines
 * with their line ends and stores nothing parsed: each lookup classifies the lines afresh, and
 * joining them again gives the text back. Reads from the file load a new document every time.
 * Writes all pass through Update, which reads the file, edits the document in memory, compares the
 * texts and, only if they differ, writes a temporary file and renames it over the target.
 */
#include "app/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    // A non-blank character exists here, so the search from the end always finds one. In "  a b "
    // the first is at 2 and the last at 4, which gives 3 characters.
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Folds only ASCII letters and ignores the locale; the bytes of accented UTF-8 letters are
// compared as they stand.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// What one line of the file is, seen through the INI rules.
struct Parsed {
    enum class Kind { Other, Section, Key } kind = Kind::Other;
    // A view into the classified text, so it must not outlive that line or be used after the line
    // is changed.
    std::string_view name;     // the section's or the key's name, trimmed
    // Counted in the untrimmed line, so that callers can cut the stored text at this position.
    std::size_t valuePos = 0;  // for a key: just after its "="
};

// Decides by the first non-blank character, then by the first "=". "  Port = 80" has its "=" at 7,
// so it is the key "Port" with valuePos 8.
Parsed Classify(std::string_view text) {
    const std::string_view t = Trim(text);
    if (t.empty() || t.front() == ';' || t.front() == '#') return {};
    if (t.front() == '[') {
        const std::string_view inner = t.substr(1);
        // Text after the first "]" is ignored. Without a "]" the find returns npos and the rest of
        // the line is the name, so "[Log" still opens the section Log.
        return {Parsed::Kind::Section, Trim(inner.substr(0, inner.find(']'))), 0};
    }
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) return {};
    const std::string_view key = Trim(text.substr(0, eq));
    // A line such as "=5" is no key. ReadSectionLines looks for the "=" itself and so still
    // returns it.
    if (key.empty()) return {};
    return {Parsed::Kind::Key, key, eq + 1};
}

// The whole trimmed text has to be a number: both branches compare the end that from_chars reached
// with the end of the text, so "80 ms" gives nullopt.
std::optional<std::int32_t> ParseInteger(std::string_view text) {
    std::string_view t = Trim(text);
    // A bare "0x" falls through to the decimal branch, which stops at the "x" and rejects it.
    // "-0x5" fails there in the same way.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        std::uint32_t v = 0;
        const auto digits = t.substr(2);
        // An unsigned target takes no minus sign, so "0x-1" is rejected, and more than 32 bits is
        // reported as out of range.
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
        if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (!t.empty() && t.front() == '+') {
        // from_chars accepts a "-" but no "+", so the plus is taken off first.
        t.remove_prefix(1);
        if (!t.empty() && t.front() == '-') return std::nullopt;  // "+-5"
    }
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// Lets through only names that Classify would give back unchanged from the line WriteString
// builds.
void CheckNames(std::string_view section, std::string_view key) {
    const auto fits = [](std::string_view name, std::string_view forbidden) {
        return !name.empty() && Trim(name) == name &&
               name.find_first_of(forbidden) == std::string_view::npos;
    };
    if (!fits(section, "]\r\n"))
        throw std::invalid_argument("unusable settings section name \"" + std::string(section) +
                                    "\"");
    // A key that begins with "[", ";" or "#" would be classified as a header or a comment before
    // its "=" is looked for.
    if (!fits(key, "=\r\n") || key.front() == '[' || key.front() == ';' || key.front() == '#')
        throw std::invalid_argument("unusable settings key name \"" + std::string(key) + "\"");
}

// Takes the error number by value, so building the message cannot disturb it. It returns the
// exception, and the caller throws it.
std::system_error FileError(int err, const char* what, const std::string& path) {
    return std::system_error(err, std::generic_category(),
                             std::string("Cannot ") + what + " the settings file \"" + path + "\"");
}

// The file's bytes; nullopt when there is no such file. Throws when it exists but cannot
// be read, so that a write never replaces a file it could not see.
std::optional<std::string> ReadBytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a part of the path is not a folder, so no file can exist there
        // either.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw FileError(errno, "read", path);
    }
    std::string bytes;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw FileError(err, "read", path);
        }
    }
    ::close(fd);
    return bytes;
}

// A temporary file beside the target that removes itself unless it was renamed into place.
class TempFile {
public:
    // The temporary file lies in the target's folder because rename works only within one file
    // system. "/etc/a.ini" gives "/etc/.a.ini.tmp.XXXXXX", whose X's mkostemp replaces in name_
    // itself. shownPath is the path used in error messages, while target may be where a link
    // leads.
    TempFile(const std::string& target, std::string shownPath) : shownPath_(std::move(shownPath)) {
        const auto slash = target.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        name_ = dir + "." + base + ".tmp.XXXXXX";
        fd_ = ::mkostemp(name_.data(), O_CLOEXEC);
        if (fd_ < 0) throw FileError(errno, "write", shownPath_);
    }
    // Cleans up whatever CommitAs has not finished: it sets fd_ to -1 before closing and empties
    // name_ after the rename.
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!name_.empty()) ::unlink(name_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void Write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Fail(errno);
            // write may take only part of the bytes; the loop goes on with the rest.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // The original's permissions and, where we may, its owner; a new file stays 0600.
    void TakeOverAttributes(const struct stat* original) {
        if (!original) return;
        // Done before the rename, so the file never stands under its real name with the wrong
        // permissions.
        if (::fchmod(fd_, original->st_mode & 07777) != 0) Fail(errno);
        if (::fchown(fd_, original->st_uid, original->st_gid) != 0) {
            // Only root may give a file away; otherwise the file becomes ours, as any editor
            // that saves by replacement does.
        }
    }
    void CommitAs(const std::string& target) {
        // The data must reach the disk before the rename; otherwise a crash could leave the
        // settings file's name on incomplete contents.
        if (::fsync(fd_) != 0) Fail(errno);
        const int fd = fd_;
        // Given up before close, because Linux releases the descriptor even when close reports an
        // error; a second close in the destructor could hit a descriptor opened meanwhile
        // elsewhere.
        fd_ = -1;
        if (::close(fd) != 0) Fail(errno);
        if (::rename(name_.c_str(), target.c_str()) != 0) Fail(errno);
        // The temporary name no longer exists, and an empty name_ keeps the destructor from
        // unlinking it.
        name_.clear();
    }

private:
    [[noreturn]] void Fail(int err) const { throw FileError(err, "write", shownPath_); }

    const std::string shownPath_;
    std::string name_;
    int fd_ = -1;
};

// A link to the settings file stays a link: the file it points to is replaced.
std::string ReplaceTarget(const std::string& path) {
    // With an error code these calls do not throw on a file system error; if the link cannot be
    // resolved, the given path is used.
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        auto resolved = std::filesystem::canonical(path, ec);
        if (!ec) return resolved.string();
    }
    return path;
}

// Makes the rename itself durable; a failure here cannot undo the replacement, so it is
// not reported.
void SyncFolderOf(const std::string& target) {
    const auto slash = target.rfind('/');
    // A bare file name lies in the current folder; "/etc/a.ini" gives "/etc/".
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// ---- IniDocument ----

IniDocument::IniDocument(std::string_view text) {
    if (text.substr(0, kBom.size()) == kBom) {
        bom_ = kBom;
        text.remove_prefix(kBom.size());
    }
    // The first line end found decides what added lines get; a text without one keeps the default
    // "\n".
    bool eolKnown = false;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        Line line;
        if (nl == std::string_view::npos) {
            // The last line keeps an empty line end, so Text does not add one that the file did
            // not have.
            line.text = text;
            text = {};
        } else {
            std::string_view body = text.substr(0, nl);
            line.eol = "\n";
            // Takes off one CR only: "a\r\r\n" keeps "a\r" as its text, which FirstStrayLine
            // reports.
            if (!body.empty() && body.back() == '\r') {
                body.remove_suffix(1);
                line.eol = "\r\n";
            }
            line.text = body;
            text.remove_prefix(nl + 1);
            if (!eolKnown) {
                eol_ = line.eol;
                eolKnown = true;
            }
        }
        lines_.push_back(std::move(line));
    }
}

// A section may be split over several headers of the same name; all of them are searched, and the
// first matching key in file order wins.
std::optional<std::size_t> IniDocument::FindKey(std::string_view section,
                                                std::string_view key) const {
    bool inSection = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Parsed p = Classify(lines_[i].text);
        if (p.kind == Parsed::Kind::Section)
            inSection = SameName(p.name, section);
        else if (inSection && p.kind == Parsed::Kind::Key && SameName(p.name, key))
            return i;
    }
    return std::nullopt;
}

// For "[A]", "x=1", "; note", "", "[B]" the position in A is 2: after moves from the header 0 to
// the key 1 and the loop ends at "[B]". Comments and blank lines behind the last key stay below
// the new line.
std::optional<std::size_t> IniDocument::InsertPosition(std::string_view section) const {
    std::optional<std::size_t> after;  // the header, then the section's last key
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Parsed p = Classify(lines_[i].text);
        if (p.kind == Parsed::Kind::Section) {
            if (after) break;
            if (SameName(p.name, section)) after = i;
        } else if (after && p.kind == Parsed::Kind::Key) {
            after = i;
        }
    }
    if (after) return *after + 1;
    return std::nullopt;
}

void IniDocument::InsertLine(std::size_t at, std::string text) {
    // A last line without a line end needs one now, or the new text would run on in the same line.
    if (at > 0 && lines_[at - 1].eol.empty()) lines_[at - 1].eol = eol_;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), Line{std::move(text), eol_});
}

std::string IniDocument::ReadString(std::string_view section, std::string_view key,
                                    std::string_view def) const {
    const auto i = FindKey(section, key);
    if (!i) return std::string(def);
    const std::string& text = lines_[*i].text;
    return std::string(Trim(std::string_view(text).substr(Classify(text).valuePos)));
}

// Skips a name already collected, so each value agrees with what ReadString finds for that key.
std::vector<std::pair<std::string, std::string>> IniDocument::ReadSection(
    std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> out;
    bool inSection = false;
    for (const Line& line : lines_) {
        const Parsed p = Classify(line.text);
        if (p.kind == Parsed::Kind::Section) {
            inSection = SameName(p.name, section);
        } else if (inSection && p.kind == Parsed::Kind::Key &&
                   std::none_of(out.begin(), out.end(),
                                [&](const auto& kv) { return SameName(kv.first, p.name); })) {
            out.emplace_back(std::string(p.name),
                             std::string(Trim(std::string_view(line.text).substr(p.valuePos))));
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> IniDocument::ReadSectionLines(
    std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> out;
    bool inSection = false;
    for (const Line& line : lines_) {
        const std::string_view text = line.text;
        const Parsed p = Classify(text);
        if (p.kind == Parsed::Kind::Section) {
            inSection = SameName(p.name, section);
            continue;
        }
        // Tests the raw line instead of the kind Key, so that a line with an empty name is
        // returned as well.
        const std::string_view t = Trim(text);
        const auto eq = text.find('=');
        if (!inSection || t.empty() || t.front() == ';' || t.front() == '#' ||
            eq == std::string_view::npos)
            continue;
        out.emplace_back(std::string(Trim(text.substr(0, eq))),
                         std::string(Trim(text.substr(eq + 1))));
    }
    return out;
}

int IniDocument::ReadInteger(std::string_view section, std::string_view key, int def) const {
    // The empty default fails to parse, so a missing key, an empty value and a malformed one all
    // end in def.
    return ParseInteger(ReadString(section, key, "")).value_or(def);
}

bool IniDocument::ReadBool(std::string_view section, std::string_view key, bool def) const {
    const auto v = ParseInteger(ReadString(section, key, ""));
    return v ? *v != 0 : def;
}

void IniDocument::WriteString(std::string_view section, std::string_view key,
                              std::string_view value) {
    // Comes before the first change, so a rejected name leaves the document as it was.
    CheckNames(section, key);
    std::string v(value);
    for (char& c : v)
        if (c == '\r' || c == '\n') c = ' ';

    if (const auto i = FindKey(section, key)) {
        // Keep the line up to the "=" and the spaces the administrator put after it.
        std::string& text = lines_[*i].text;
        // valuePos already points behind the "=". Writing 81 into "Port = 80" gives eq 6 and start
        // 7, hence "Port = 81". With nothing but blanks after the "=" the search returns npos, and
        // min turns that into the end of the line. An empty value cuts directly at eq, which
        // leaves no trailing blanks.
        const std::size_t eq = Classify(text).valuePos;
        const std::size_t start =
            v.empty() ? eq : std::min(text.find_first_not_of(kBlanks, eq), text.size());
        text = text.substr(0, start) + v;
    } else if (const auto at = InsertPosition(section)) {
        InsertLine(*at, std::string(key) + "=" + v);
    } else {
        // A blank line separates the new section from the text above, unless the text is empty or
        // already ends in a blank line.
        if (!lines_.empty() && !Trim(lines_.back().text).empty()) InsertLine(lines_.size(), "");
        InsertLine(lines_.size(), "[" + std::string(section) + "]");
        InsertLine(lines_.size(), std::string(key) + "=" + v);
    }
}

void IniDocument::WriteInteger(std::string_view section, std::string_view key, int value) {
    WriteString(section, key, std::to_string(value));
}

void IniDocument::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

std::string IniDocument::Text() const {
    std::string out = bom_;
    for (const Line& l : lines_) out.append(l.text).append(l.eol);
    return out;
}

// A key above the first section header counts as stray, because FindKey can never reach it.
std::size_t IniDocument::FirstStrayLine() const {
    bool inSection = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const std::string& text = lines_[i].text;
        const bool control = std::any_of(text.begin(), text.end(), [](char c) {
            // char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and
            // pass for control characters.
            const auto u = static_cast<unsigned char>(c);
            return (u < 0x20 && c != '\t') || u == 0x7F;
        });
        const Parsed p = Classify(text);
        if (p.kind == Parsed::Kind::Section) inSection = true;
        const bool empty = Trim(text).empty();
        const bool comment = !empty && (Trim(text).front() == ';' || Trim(text).front() == '#');
        const bool reads = empty || comment || p.kind == Parsed::Kind::Section ||
                           (p.kind == Parsed::Kind::Key && inSection);
        if (control || !reads) return i + 1;
    }
    return 0;
}

// ---- IniFile ----

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

// Hides read errors, which only Diagnose reports. Update must not use it: an unreadable file would
// look empty and be replaced.
IniDocument IniFile::Load() const {
    try {
        return IniDocument(ReadBytes(path_).value_or(""));
    } catch (const std::system_error&) {
        return IniDocument();
    }
}

IniFile::Diagnosis IniFile::Diagnose() const {
    struct stat st {};
    // Asks for the type before opening, because opening a named pipe for reading could block.
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT) return {true, "does not exist"};
        return {false, std::string("cannot be read (") + std::strerror(errno) + ")"};
    }
    if (S_ISDIR(st.st_mode)) return {false, "is a folder, not a file"};
    if (!S_ISREG(st.st_mode)) return {false, "is not a regular file"};
    std::optional<std::string> bytes;
    try {
        bytes = ReadBytes(path_);
    } catch (const std::system_error& e) {
        return {false, "cannot be read (" + e.code().message() + ")"};
    }
    // The file can disappear between stat and the read.
    if (!bytes) return {true, "does not exist"};
    if (const std::size_t line = IniDocument(*bytes).FirstStrayLine())
        return {false, "is not a settings file: line " + std::to_string(line) +
                           " is neither a section, a key in a section nor a comment"};
    return {};
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
    // Reads the whole file for one value; a caller that needs several values from the same state
    // takes one document from Load.
    return Load().ReadString(section, key, def);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int def) const {
    return Load().ReadInteger(section, key, def);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    return Load().ReadBool(section, key, def);
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    // The captured references stay valid because Update runs the edit before it returns.
    Update([&](IniDocument& d) { d.WriteString(section, key, value); });
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
    Update([&](IniDocument& d) { d.WriteInteger(section, key, value); });
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    Update([&](IniDocument& d) { d.WriteBool(section, key, value); });
}

void IniFile::Update(const std::function<void(IniDocument&)>& edit) {
    const std::string target = ReplaceTarget(path_);
    // Throws for a file that exists but cannot be read, before anything has been changed.
    const std::optional<std::string> old = ReadBytes(target);
    IniDocument doc(old.value_or(""));
    edit(doc);
    const std::string text = doc.Text();
    // A missing file counts as empty text here, so an edit that adds nothing does not create the
    // file.
    if (text == old.value_or("")) return;

    struct stat original {};
    const bool exists = old && ::stat(target.c_str(), &original) == 0;
    TempFile temp(target, path_);
    temp.Write(text);
    temp.TakeOverAttributes(exists ? &original : nullptr);
    temp.CommitAs(target);
    SyncFolderOf(target);
}
