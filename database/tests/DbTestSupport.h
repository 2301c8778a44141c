// Real databases for the tests: a fresh file per test, built from db/*.sql, opened through
// the embedded engine or through a Firebird server on localhost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/FbAccess.h"
#include "database/UDatabaseCore.h"

std::string SourcePath(const std::string& relative);

// A script that makes every passage take busyMs milliseconds and journal when it began and
// ended (columns zacatek and konec), answering OK with the data (and nothing to "SD"), so that
// passages that ran side by side show in the journal.
std::string TimedPassageScript(int busyMs);

// KVT_FB_SERVER_PASSWORD, or empty when the server suite cannot run.
std::string ServerPassword();

// A private folder under /tmp, removed with everything in it.
class TempFolder {
public:
    // forServer: owned by user firebird, so that a server can create files in it.
    explicit TempFolder(bool forServer);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

class TestDatabase {
public:
    enum class Where { Embedded, Server };
    enum class Content { SchemaOnly, SampleData };

    TestDatabase(Where where, Content content);
    // Drops the database; every other attachment must be gone by then.
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // Settings for a core: embedded (no server name) or localhost/3050.
    tFDbConnectionsParams Params(const std::string& charSet = "UTF8") const;
    // What the core attaches to, and the login that opens it.
    std::string ConnectionName() const;
    FbLogin Login() const;

    // Runs an isql-style script on an attachment of its own.
    void Run(const std::string& script) const;
    // Column 0 of every row, as text.
    std::vector<std::string> Column(const std::string& sql) const;
    std::string Scalar(const std::string& sql) const;

private:
    Where where_;
    TempFolder folder_;
    std::string file_;
};

struct LogLine {
    std::string text;
    std::uint32_t color;
};

// Collects a core's log lines; onLine, when set, runs after each line is stored.
class LogRecorder {
public:
    TcpOnLog Sink();
    std::vector<std::string> Texts(std::uint32_t color) const;

    std::vector<LogLine> lines;
    std::function<void(const LogLine&)> onLine;
    const void* lastSender = nullptr;
};

// A device list held in vectors. throwOnRow > 0 makes that AddRow call (1-based) throw.
class VectorDeviceList : public TDeviceListTarget {
public:
    struct Row {
        std::string caption;
        std::vector<std::string> subItems;
    };

    explicit VectorDeviceList(int columns, int throwOnRow = 0)
        : columns_(columns), throwOnRow_(throwOnRow) {}
    void Clear() override { rows.clear(); }
    int ColumnCount() const override { return columns_; }
    void AddRow(const std::string& caption, const std::vector<std::string>& subItems) override;

    std::vector<Row> rows;

private:
    int columns_;
    int throwOnRow_;
    int added_ = 0;
};

// A second attachment whose open transaction keeps f_prechod from writing a device's row:
// either by an uncommitted update of that row, or by reserving the whole device table for
// protected write. Release commits it.
class ConflictingWriter {
public:
    enum class Kind { RowUpdate, TableReservation };

    ConflictingWriter(const TestDatabase& db, Kind kind, std::int32_t deviceId);
    ~ConflictingWriter();
    ConflictingWriter(const ConflictingWriter&) = delete;
    ConflictingWriter& operator=(const ConflictingWriter&) = delete;
    void Release();

private:
    FbConnection connection_;
    FbTransaction transaction_;
};
