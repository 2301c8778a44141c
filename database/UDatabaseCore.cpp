#include "database/UDatabaseCore.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "common/MainThread.h"

namespace {

// The three values travel as parameters, never inside the text.
constexpr const char* kPrechodSql = "SELECT * FROM f_prechod(?, ?, ?)";
constexpr const char* kCatalogueSql =
    "SELECT z.nazev, z.device_id, z.pripojit, z.odstaveno, sbt.nazev_typu_brambory "
    "FROM system_zarizeni z JOIN system_brambory_typy sbt "
    "ON sbt.typ_brambory_nr = z.typ_brambory_nr ORDER BY z.device_id ASC";
constexpr const char* kPlannedDevicesSql = "SELECT * FROM view_system_udalosti";

// Told apart by the message text alone. Firebird 3 words a no-wait conflict on a row as
// "deadlock / update conflicts with concurrent update", without the "lock conflict on no wait
// transaction" line that it still writes for conflicts on table and metadata locks; both are
// the same situation for a passage, a concurrent writer that will soon be done.
bool IsLockConflict(const std::exception& error) {
    std::string text = error.what();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text.find("LOCK CONFLICT") != std::string::npos ||
           text.find("UPDATE CONFLICTS WITH CONCURRENT UPDATE") != std::string::npos;
}

// Firebird does not quote passwords in its messages; this keeps it that way for certain.
std::string WithoutSecret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (std::size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + 3)) {
        text.replace(pos, secret.size(), "***");
    }
    return text;
}

}  // namespace

void tFDbConnectionsParams::Assign(const tFDbConnectionsParams& source) {
    DatabasePath = source.DatabasePath;
    DbUserName = source.DbUserName;
    DbPassword = source.DbPassword;
    DbCharSet = source.DbCharSet;
    DbServerName = source.DbServerName;
    DbPort = source.DbPort;
}

// ---------------------------------------------------------------------------------------------

TDBcore::TDBcore(const tFDbConnectionsParams& fDbConnectionsParams,
                 std::int32_t fMaxWriteAtemptCount)
    : ADbConnectionsParams(fDbConnectionsParams), AMaxWriteAtemptCount(fMaxWriteAtemptCount) {}

TDBcore::~TDBcore() {
    try {
        if (DBactive()) SetDBactive(false);
    } catch (...) {
        // A log sink that throws must not take the owner down with it.
    }
}

void TDBcore::SetDBactive(bool value) {
    if (value) {
        attachWanted_ = !ADbConnectionsParams.DatabasePath.empty();
        FDbConnected = ConnectToDatabase();
    } else {
        attachWanted_ = false;
        FDbConnected = !DisconnectFromDatabase();
    }
}

void TDBcore::Log(const std::string& AMsg, std::uint32_t AColor) {
    if (FOnLog) FOnLog(this, "Database Core :: " + AMsg, AColor);
}

std::string TDBcore::DatabaseName() const {
    const tFDbConnectionsParams& p = ADbConnectionsParams;
    // Without a server the path is a local file opened by the embedded engine.
    if (p.DbServerName.empty()) return p.DatabasePath;
    return p.DbServerName + "/" + std::to_string(p.DbPort) + ":" + p.DatabasePath;
}

FbLogin TDBcore::Login() const {
    return {ADbConnectionsParams.DbUserName, ADbConnectionsParams.DbPassword,
            ADbConnectionsParams.DbCharSet};
}

bool TDBcore::Admit(TDbGate::Work work, TDbGate::Pass& pass, std::string& why) {
    if (!gate_) return true;
    pass = gate_->Enter(work, work == TDbGate::Work::Attach ? FConnectAbandoned : nullptr,
                        std::chrono::seconds(1));
    if (pass) return true;
    why = gate_->Closed() ? "The server is shutting down: the database was not asked"
                          : "The connection closed while it waited for the database";
    return false;
}

bool TDBcore::ConnectToDatabase() {
    std::string why;
    TDbGate::Pass pass;
    if (!Admit(TDbGate::Work::Attach, pass, why)) {
        Log("Connect To Database :: Exception: " + why, kDbLogRed);
        return false;
    }
    std::lock_guard lock(FMutextDB);
    try {
        FDbLink.reset();
        auto link = std::make_unique<FbConnection>();
        link->Attach(DatabaseName(), Login());
        FDbLink = std::move(link);
        Log("Connect To Database :: OK", kDbLogGreen);
        return true;
    } catch (const std::exception& e) {
        Log("Connect To Database :: Exception: " +
                WithoutSecret(e.what(), ADbConnectionsParams.DbPassword),
            kDbLogRed);
        return false;
    }
}

bool TDBcore::DisconnectFromDatabase() {
    std::string why;
    TDbGate::Pass pass;
    const bool admitted = Admit(TDbGate::Work::Detach, pass, why);
    std::lock_guard lock(FMutextDB);
    if (!admitted) {
        // Out of time at shutdown: the attachment is let go without asking the database,
        // which ends it with the process.
        if (FDbLink) FDbLink->Drop();
        FDbLink.reset();
        Log("DisconnectFromDatabase :: Exception: " + why, kDbLogRed);
        return true;
    }
    try {
        if (FDbLink) {
            try {
                FDbLink->Detach();
            } catch (const FbError& e) {
                // An attachment that is already gone needs no detaching.
                if (!e.ConnectionLost()) throw;
                FDbLink->Drop();
            }
            FDbLink.reset();
        }
        Log("DisconnectFromDatabase :: OK", kDbLogGreen);
        return true;
    } catch (const std::exception& e) {
        Log(std::string("DisconnectFromDatabase :: Exception: ") + e.what(), kDbLogRed);
        return false;
    }
}

void TDBcore::EnsureAttached() {
    if (!FDbConnected && !attachWanted_) throw std::runtime_error("Database is not connected");
    if (FDbLink && FDbLink->Attached()) return;
    FDbLink.reset();  // what a failed first attach left behind
    auto link = std::make_unique<FbConnection>();
    link->Attach(DatabaseName(), Login());
    FDbLink = std::move(link);
    FDbConnected = true;
    ++reconnects_;
    Log("Reconnect To Database :: OK", kDbLogGreen);
}

void TDBcore::NoteFailure(const std::exception& error) {
    if (IsConnectionLost(error)) FDbLink.reset();
}

void TDBcore::RunStatement(const std::string& sql,
                           const std::function<void(FbStatement&)>& readRows) {
    try {
        EnsureAttached();
        FbTransaction transaction(*FDbLink);
        transaction.Start();
        try {
            {
                FbStatement statement(*FDbLink, transaction);
                statement.Prepare(sql);
                statement.Execute();
                readRows(statement);
                statement.Close();
            }
            transaction.Commit();
        } catch (...) {
            transaction.RollbackQuietly();
            throw;
        }
    } catch (const std::exception& e) {
        NoteFailure(e);
        throw;
    }
}

bool TDBcore::Ping() {
    std::lock_guard lock(FMutextDB);
    try {
        RunStatement("SELECT 1 FROM RDB$DATABASE", [](FbStatement&) {});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TDBcore::Prechod_Query(TMsgData& aMsg) {
    std::string why;
    TDbGate::Pass pass;
    if (!Admit(TDbGate::Work::Passage, pass, why)) {
        Log("Prechod_Query :: Exception: " + why, kDbLogRed);
        return false;
    }
    std::lock_guard lock(FMutextDB);
    AWriteAtemptCount = AMaxWriteAtemptCount;
    // Bound once: every attempt sends what the terminal sent.
    const std::vector<FbValue> params{aMsg.IdDevice, aMsg.cmd, aMsg.data};
    // All attempts share one transaction, rolled back only when the call fails for good.
    std::unique_ptr<FbTransaction> transaction;
    std::unique_ptr<FbStatement> statement;
    const auto finalFailure = [&](const std::exception& e) {
        Log("Prechod_Query :: Lock Conflict :: WriteAtemptCount=" +
                std::to_string(AWriteAtemptCount) + " :: SQL: " + kPrechodSql +
                " :: Exception: " + e.what(),
            kDbLogRed);
        return false;
    };
    for (;;) {
        try {
            if (!transaction) {
                EnsureAttached();
                transaction = std::make_unique<FbTransaction>(*FDbLink);
            }
            transaction->Start();
            if (!statement) {
                auto prepared = std::make_unique<FbStatement>(*FDbLink, *transaction);
                prepared->Prepare(kPrechodSql);
                statement = std::move(prepared);
            }
            statement->Execute(params);
            if (statement->Eof()) {
                aMsg.IdDevice = -1;
                aMsg.cmd.clear();
                aMsg.data.clear();
            } else {
                aMsg.cmd = statement->AsText(0);
                aMsg.data = statement->AsText(1);
                aMsg.ReturningStav = statement->AsText(2);
            }
            statement->Close();
            statement.reset();
            transaction->Commit();
            return true;
        } catch (const std::exception& e) {
            if (IsConnectionLost(e)) {
                // The transaction died with the attachment; the next attempt reattaches.
                statement.reset();
                transaction.reset();
                NoteFailure(e);
            }
            if (AWriteAtemptCount > 0) {
                --AWriteAtemptCount;
                if (IsLockConflict(e)) {
                    Log("Prechod_Query :: Repeat Lock Conflict :: WriteAtempCount=" +
                            std::to_string(AWriteAtemptCount) + " :: Exception: " + e.what(),
                        kDbLogGreen);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                continue;
            }
            statement.reset();
            if (transaction) transaction->RollbackQuietly();
            return finalFailure(e);
        }
    }
}

bool TDBcore::PlanUdalosti_Query(std::int32_t AIDperiferie,
                                 std::vector<std::unique_ptr<TMsgDataClass>>& aLstOfMsg) {
    std::string why;
    TDbGate::Pass pass;
    const bool admitted = Admit(TDbGate::Work::Fetch, pass, why);
    std::lock_guard lock(FMutextDB);
    aLstOfMsg.clear();
    if (!admitted) {
        Log("PlanUdalosti_Query :: Exception: " + why, kDbLogRed);
        return false;
    }
    try {
        // The identifier is an integer we format ourselves, so it may sit in the text.
        RunStatement("SELECT * FROM f_planovane_udalosti(" + std::to_string(AIDperiferie) + ")",
                     [&](FbStatement& rows) {
                         for (; !rows.Eof(); rows.Next()) {
                             aLstOfMsg.push_back(std::make_unique<TMsgDataClass>(
                                 AIDperiferie, rows.AsText(0), rows.AsText(1), rows.AsText(2)));
                         }
                     });
        return true;
    } catch (const std::exception& e) {
        Log(std::string("PlanUdalosti_Query :: Exception: ") + e.what(), kDbLogRed);
        return false;
    }
}

// ---------------------------------------------------------------------------------------------

bool TDBGlobalCore::Peripheral_Load(TDeviceListTarget& AListWP) {
    if (ConfinedToMainThread) AssertMainThread();
    std::string why;
    TDbGate::Pass pass;
    if (!Admit(TDbGate::Work::Fetch, pass, why)) return false;
    try {
        AListWP.Clear();
        RunStatement(kCatalogueSql, [&](FbStatement& rows) {
            for (; !rows.Eof(); rows.Next()) {
                std::string caption;
                std::vector<std::string> subItems;
                try {
                    if (rows.ColumnCount() > 0) {
                        for (int i = 0; i < AListWP.ColumnCount(); ++i) {
                            // The first position that matches wins.
                            if (i == 0) {
                                caption = rows.AsText(0);
                            } else if (i == posID + 1) {
                                subItems.push_back(rows.AsText(1));
                            } else if (i == posPripojit + 1) {
                                subItems.push_back(rows.AsText(2));
                            } else if (i == posOdstaveno + 1) {
                                subItems.push_back(rows.AsText(3));
                            } else if (i == posType + 1) {
                                subItems.push_back(rows.AsText(4));
                            } else if (i == posConnected + 1) {
                                subItems.push_back("0");
                            } else {
                                subItems.push_back("-");
                            }
                        }
                    }
                } catch (...) {
                    // The row was already in the list when its value failed; keep what it got.
                    AListWP.AddRow(caption, subItems);
                    throw;
                }
                AListWP.AddRow(caption, subItems);
            }
        });
        NoteOutcome(catalogueFailing_, "Peripheral_Load", nullptr);
        return true;
    } catch (const std::exception& e) {
        NoteOutcome(catalogueFailing_, "Peripheral_Load", &e);
        return false;
    }
}

bool TDBGlobalCore::CheckPlanUdalosti(std::vector<std::string>& AStringListOfDevice) {
    if (ConfinedToMainThread) AssertMainThread();
    std::string why;
    TDbGate::Pass pass;
    if (!Admit(TDbGate::Work::Fetch, pass, why)) return false;
    try {
        RunStatement(kPlannedDevicesSql, [&](FbStatement& rows) {
            for (; !rows.Eof(); rows.Next()) AStringListOfDevice.push_back(rows.AsText(0));
        });
        NoteOutcome(checkFailing_, "CheckPlanUdalosti", nullptr);
        return true;
    } catch (const std::exception& e) {
        NoteOutcome(checkFailing_, "CheckPlanUdalosti", &e);
        return false;
    }
}

void TDBGlobalCore::NoteOutcome(bool& failing, const char* operation, const std::exception* error) {
    if ((error != nullptr) == failing) return;
    failing = error != nullptr;
    if (!OnOutage) return;
    try {
        if (error)
            OnOutage(this, std::string(operation) + " :: Exception: " + error->what(), kDbLogRed);
        else
            OnOutage(this, std::string(operation) + " :: OK", kDbLogGreen);
    } catch (...) {
        // The answer stands whether or not the line could be written.
    }
}
