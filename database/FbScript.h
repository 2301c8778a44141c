// Runs SQL scripts written for isql-fb (with SET TERM) through the access layer, so that
// programs and tests can build a database from the same files as the shell scripts.
#pragma once

#include <string>
#include <vector>

class FbConnection;

// Splits a script into statements. Honours SET TERM, quoted texts and comments; drops the
// SET TERM commands themselves and leading comments.
std::vector<std::string> SplitSqlScript(const std::string& script);

// Executes every statement of the script, each in a transaction of its own that is committed
// at once (as isql's automatic DDL commit does). isql's session commands (SET NAMES, SET SQL
// DIALECT, SET AUTODDL, SET BAIL, SET ECHO) and COMMIT are skipped.
void ExecuteSqlScript(FbConnection& connection, const std::string& script);

// Reads a whole file; throws std::runtime_error when it cannot be read.
std::string ReadTextFile(const std::string& path);
