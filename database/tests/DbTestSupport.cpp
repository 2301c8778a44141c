/*
 * Builds throwaway Firebird databases for the tests and lets a test inspect and disturb them from
 * outside the core. A TestDatabase creates its file in a TempFolder, fills it from the scripts
 * under db/ and drops it at the end. Its Run, Column and Scalar open a fresh attachment per call,
 * so they see only what others have committed. ConflictingWriter holds a transaction open to
 * provoke conflicts, while LogRecorder and VectorDeviceList keep the log lines and device rows
 * handed to them.
 */
#include "database/tests/DbTestSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "database/FbScript.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerHost = "localhost";
constexpr int kServerPort = 3050;
constexpr const char* kAdminUser = "SYSDBA";

}  // namespace

std::string SourcePath(const std::string& relative) {
    return std::string(KVT_SOURCE_DIR) + "/" + relative;
}

std::string ServerPassword() {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const char* password = std::getenv("KVT_FB_SERVER_PASSWORD");
    return password ? password : "";
}

TempFolder::TempFolder(bool forServer) {
    std::string pattern = (fs::temp_directory_path() / "kvt-dbtest-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, so pattern must be writable and
    // holds the real path afterwards.
    if (!mkdtemp(pattern.data())) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
    // mkdtemp makes the folder with mode 0700, so the server's user could not enter it without
    // owning it. Giving a folder to another user normally needs root rights.
    if (forServer) {
        const passwd* firebird = getpwnam("firebird");
        if (!firebird || chown(path_.c_str(), firebird->pw_uid, firebird->pw_gid) != 0) {
            throw std::runtime_error("Cannot hand " + path_ + " to user firebird");
        }
    }
}

TempFolder::~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// ---------------------------------------------------------------------------------------------

TestDatabase::TestDatabase(Where where, Content content)
    : where_(where), folder_(where == Where::Server), file_(folder_.Path() + "/kvt.fdb") {
    // folder_ is declared before file_, so the path is built on a folder that exists. If a script
    // throws here, ~TestDatabase does not run, but folder_ is still destroyed and takes the file
    // with it.
    FbConnection connection;
    // Test files need no crash safety; skipping the flush per commit keeps the suite quick.
    connection.Create(ConnectionName(), Login(), {.defaultCharSet = "UTF8", .forcedWrites = false});
    ExecuteSqlScript(connection, ReadTextFile(SourcePath("db/schema.sql")));
    ExecuteSqlScript(connection, ReadTextFile(SourcePath("db/passage-keys.sql")));
    if (content == Content::SampleData) {
        ExecuteSqlScript(connection, ReadTextFile(SourcePath("db/sample-data.sql")));
    }
    connection.Detach();
}

TestDatabase::~TestDatabase() {
    // An exception leaving a destructor would end the whole test program. The members are
    // destroyed after this body, so the folder is still there during the drop.
    try {
        FbConnection connection;
        connection.Attach(ConnectionName(), Login());
        connection.DropDatabase();
    } catch (const std::exception&) {
        // The folder goes anyway.
    }
}

tFDbConnectionsParams TestDatabase::Params(const std::string& charSet) const {
    tFDbConnectionsParams params;
    params.DatabasePath = file_;
    params.DbUserName = kAdminUser;
    params.DbPassword = Login().password;
    params.DbCharSet = charSet;
    if (where_ == Where::Server) {
        params.DbServerName = kServerHost;
        params.DbPort = kServerPort;
    }
    return params;
}

std::string TestDatabase::ConnectionName() const {
    if (where_ == Where::Embedded) return file_;
    // Gives for example localhost/3050:/tmp/kvt-dbtest-Ab12Cd/kvt.fdb.
    return std::string(kServerHost) + "/" + std::to_string(kServerPort) + ":" + file_;
}

FbLogin TestDatabase::Login() const {
    return {kAdminUser, where_ == Where::Server ? ServerPassword() : "", "UTF8"};
}

void TestDatabase::Run(const std::string& script) const {
    FbConnection connection;
    connection.Attach(ConnectionName(), Login());
    ExecuteSqlScript(connection, script);
}

std::vector<std::string> TestDatabase::Column(const std::string& sql) const {
    FbConnection connection;
    connection.Attach(ConnectionName(), Login());
    FbTransaction transaction(connection);
    transaction.Start();
    std::vector<std::string> values;
    {
        // The inner block destroys the statement before the transaction commits. An empty result
        // is at Eof right after Execute and gives an empty vector.
        FbStatement statement(connection, transaction);
        statement.Prepare(sql);
        for (statement.Execute(); !statement.Eof(); statement.Next()) {
            values.push_back(statement.AsText(0));
        }
        statement.Close();
    }
    transaction.Commit();
    return values;
}

std::string TestDatabase::Scalar(const std::string& sql) const {
    const std::vector<std::string> values = Column(sql);
    if (values.empty()) throw std::runtime_error("No row from: " + sql);
    return values.front();
}

// ---------------------------------------------------------------------------------------------

TcpOnLog LogRecorder::Sink() {
    // The callback captures this, so the recorder must neither move nor die while a core can still
    // log. onLine runs inside the core's log call, which lets a test act between two attempts.
    return [this](void* sender, const std::string& text, std::uint32_t color) {
        lastSender = sender;
        lines.push_back({text, color});
        if (onLine) onLine(lines.back());
    };
}

std::vector<std::string> LogRecorder::Texts(std::uint32_t color) const {
    std::vector<std::string> texts;
    for (const LogLine& line : lines) {
        if (line.color == color) texts.push_back(line.text);
    }
    return texts;
}

void VectorDeviceList::AddRow(const std::string& caption,
                              const std::vector<std::string>& subItems) {
    // added_ counts calls, refused ones included, and Clear does not reset it. With throwOnRow 3,
    // two rows are stored, the third call throws and the fourth stores again; 0 never matches
    // because the count starts at 1.
    if (++added_ == throwOnRow_) throw std::runtime_error("The list refuses this row");
    rows.push_back({caption, subItems});
}

// ---------------------------------------------------------------------------------------------

ConflictingWriter::ConflictingWriter(const TestDatabase& db, Kind kind, std::int32_t deviceId)
    : transaction_(connection_) {
    connection_.Attach(db.ConnectionName(), db.Login());
    if (kind == Kind::TableReservation) {
        transaction_.Start("SET TRANSACTION NO WAIT RESERVING system_zarizeni FOR PROTECTED WRITE");
        return;
    }
    transaction_.Start();
    // The statement ends with this constructor, but the transaction stays open, so its uncommitted
    // row version keeps blocking other writers.
    FbStatement update(connection_, transaction_);
    update.Prepare("UPDATE system_zarizeni SET stav = 'Servis' WHERE device_id = ?");
    update.Execute({deviceId});
}

ConflictingWriter::~ConflictingWriter() {
    transaction_.RollbackQuietly();
}

void ConflictingWriter::Release() {
    transaction_.Commit();
}

std::string TimedPassageScript(int busyMs) {
    // The loop reads CAST('NOW' AS TIMESTAMP) because that is evaluated anew on each turn, while
    // CURRENT_TIMESTAMP would stand still within the procedure.
    return R"(
ALTER TABLE system_prechody ADD zacatek TIMESTAMP, ADD konec TIMESTAMP;
SET TERM ^ ;
CREATE OR ALTER PROCEDURE f_prechod (id INTEGER, in_cmd VARCHAR(2), in_data VARCHAR(8000))
RETURNS (cmd VARCHAR(2), data VARCHAR(8100), stav VARCHAR(50))
AS
DECLARE VARIABLE zacatek TIMESTAMP;
BEGIN
    zacatek = CAST('NOW' AS TIMESTAMP);
    WHILE (DATEDIFF(MILLISECOND FROM zacatek TO CAST('NOW' AS TIMESTAMP)) < )" +
           std::to_string(busyMs) + R"() DO
    BEGIN
    END
    INSERT INTO system_prechody (device_id, cmd, data, zacatek, konec)
        VALUES (:id, :in_cmd, :in_data, :zacatek, CAST('NOW' AS TIMESTAMP));
    cmd = IIF(in_cmd = 'SD', '', 'OK');
    data = in_data;
    stav = 'S';
    SUSPEND;
END^
SET TERM ; ^
)";
}
