/*
 * Cuts the text of an SQL script into single statements and runs them one after another on a
 * connection. The splitter makes one pass over the text, steps over quotes and comments so that a
 * terminator inside them does not cut, and changes its terminator when it meets SET TERM. The
 * executor leaves out what only isql understands and gives each remaining statement its own
 * transaction, so a later statement finds the earlier ones committed.
 */
#include "database/FbScript.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "database/FbAccess.h"

namespace {

// The lambda takes unsigned char because std::toupper is undefined for negative values, which the
// bytes of UTF-8 text can be where char is signed.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Position after whitespace and comments starting at pos.
std::size_t SkipBlanks(const std::string& text, std::size_t pos) {
    while (pos < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        } else if (text.compare(pos, 2, "--") == 0) {
            pos = text.find('\n', pos);
            if (pos == std::string::npos) return text.size();
        } else if (text.compare(pos, 2, "/*") == 0) {
            pos = text.find("*/", pos + 2);
            if (pos == std::string::npos) return text.size();
            pos += 2;
        } else {
            break;
        }
    }
    return pos;
}

std::string Trim(const std::string& text) {
    const std::size_t begin = SkipBlanks(text, 0);
    std::size_t end = text.size();
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// The words of a statement's head, upper-cased, for recognising isql commands.
std::vector<std::string> HeadWords(const std::string& statement, std::size_t count) {
    std::istringstream in(Upper(statement));
    std::vector<std::string> words;
    std::string word;
    while (words.size() < count && in >> word) words.push_back(word);
    return words;
}

bool IsSessionCommand(const std::string& statement) {
    const auto words = HeadWords(statement, 3);
    if (words.empty()) return true;
    // Only the first word counts, so COMMIT WORK is left out too.
    if (words[0] == "COMMIT") return true;
    if (words[0] != "SET" || words.size() < 2) return false;
    static const char* const kIsqlSettings[] = {"NAMES", "AUTODDL", "BAIL", "ECHO", "LIST"};
    for (const char* setting : kIsqlSettings) {
        if (words[1] == setting) return true;
    }
    // SET SQL DIALECT 3 is told by its third word. Other SET statements, such as SET TRANSACTION
    // or SET GENERATOR, match nothing here and go to the database.
    return words[1] == "SQL" && words.size() > 2 && words[2] == "DIALECT";
}

}  // namespace

std::vector<std::string> SplitSqlScript(const std::string& script) {
    std::vector<std::string> statements;
    std::string terminator = ";";
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < script.size()) {
        const char c = script[pos];
        if (c == '\'' || c == '"') {
            // A doubled quote needs no case of its own: in 'it''s' the second quote closes the
            // text and the third opens a new one at once. An unclosed quote takes the rest of the
            // script.
            const std::size_t close = script.find(c, pos + 1);
            pos = close == std::string::npos ? script.size() : close + 1;
        } else if (script.compare(pos, 2, "--") == 0 || script.compare(pos, 2, "/*") == 0) {
            pos = SkipBlanks(script, pos);
        } else if (script.compare(pos, terminator.size(), terminator) == 0) {
            const std::string statement = Trim(script.substr(start, pos - start));
            pos += terminator.size();
            start = pos;
            const auto words = HeadWords(statement, 3);
            // With ";" in force, "SET TERM ^ ;" arrives here as "SET TERM ^" and makes "^" the
            // terminator; a later "SET TERM ; ^" arrives as "SET TERM ;" and restores it. The
            // words are read again from the statement because HeadWords upper-cases them, which
            // would change a terminator made of letters.
            if (words.size() == 3 && words[0] == "SET" && words[1] == "TERM") {
                std::istringstream in(statement);
                std::string set, term;
                in >> set >> term >> terminator;
            } else if (!statement.empty()) {
                statements.push_back(statement);
            }
        } else {
            ++pos;
        }
    }
    // The last statement may lack its terminator.
    const std::string rest = Trim(script.substr(start));
    if (!rest.empty()) statements.push_back(rest);
    return statements;
}

void ExecuteSqlScript(FbConnection& connection, const std::string& script) {
    for (const std::string& sql : SplitSqlScript(script)) {
        if (IsSessionCommand(sql)) continue;
        // When a statement throws, this transaction rolls back in its destructor and the script
        // stops there; the statements before it stay committed.
        FbTransaction transaction(connection);
        transaction.Start();
        {
            // The inner block destroys the statement before the commit, so its handle does not
            // outlive the transaction it ran in.
            FbStatement statement(connection, transaction);
            statement.Prepare(sql);
            statement.Execute();
            statement.Close();
        }
        transaction.Commit();
    }
}

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path);
    std::ostringstream text;
    // For an empty file this sets the fail bit of text, not of in, and the result is simply an
    // empty string.
    text << in.rdbuf();
    return text.str();
}
