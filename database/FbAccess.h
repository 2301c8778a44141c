// A small access layer over the Firebird OO API: one attachment, one transaction and one
// statement, each owning its handle. Every Firebird failure surfaces as FbError.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace Firebird {
class IAttachment;
class ITransaction;
class IStatement;
class IResultSet;
class IMessageMetadata;
}  // namespace Firebird

// Releases a Firebird interface reference (without a server round trip).
template <class T>
struct FbReleaser {
    void operator()(T* handle) const;
};
template <class T>
using FbPtr = std::unique_ptr<T, FbReleaser<T>>;

// A failed Firebird call. what() is Firebird's own formatted text, for the log; callers tell
// failures apart by the error codes.
class FbError : public std::runtime_error {
public:
    FbError(const std::string& text, std::vector<std::intptr_t> codes);

    const std::vector<std::intptr_t>& Codes() const { return codes_; }
    bool HasCode(std::intptr_t code) const;
    // The attachment is gone (network failure, server shut down, connection lost) and
    // must be opened anew before the database can be used again.
    bool ConnectionLost() const;
    // Another transaction holds the row or the table: a no-wait conflict that a retry may pass.
    bool LockConflict() const;
    // The call was cancelled from another thread (FbConnection::Cancel).
    bool Cancelled() const;
    // A primary or unique key that another row, committed or not, already has.
    bool DuplicateKey() const;

private:
    std::vector<std::intptr_t> codes_;
};

// True for an FbError that reports a lost attachment.
bool IsConnectionLost(const std::exception& error);
// True for an FbError that reports a lock conflict.
bool IsLockConflict(const std::exception& error);

// Credentials and connection character set; an empty charSet leaves Firebird's default.
struct FbLogin {
    std::string user;
    std::string password;
    std::string charSet;
    // Bounds the setting up of a connection to a server; 0 leaves the library's default.
    int connectTimeoutSeconds = 0;
    // A server over the network: the attach is waited for no longer than the timeout above,
    // nor past a Cancel.
    bool overNetwork = false;
};

struct FbCreateOptions {
    std::string defaultCharSet = "UTF8";
    bool forcedWrites = true;
};

class FbConnection {
public:
    FbConnection();
    // Detaches; an attachment that cannot be detached any more is just released.
    ~FbConnection();
    FbConnection(const FbConnection&) = delete;
    FbConnection& operator=(const FbConnection&) = delete;

    // database is a local file path (embedded engine) or "server/port:path".
    void Attach(const std::string& database, const FbLogin& login);
    void Create(const std::string& database, const FbLogin& login,
                const FbCreateOptions& options = {});
    // Throws on failure and keeps the attachment.
    void Detach();
    // Forgets an attachment without asking the server (its connection is closed first).
    void Drop();
    // Detaches, or drops an attachment that cannot be detached; never throws.
    void Close() noexcept;
    // Forgets the attachment without a single call into the library. For a program that
    // stops out of time: each embedded attachment let go costs the engine a purge under one
    // lock of its own, and thousands of them at once would outlast any deadline. It ends
    // with the process, which must then end without the engine's own shutdown
    // (AnyAbandoned).
    void Abandon() noexcept;
    static bool AnyAbandoned();

    // An attach over the network runs on a thread of its own, which a caller out of time
    // leaves behind until the network gives it an answer (see AttachOverNetwork). While a
    // path to the server stays frozen each try would leave one more: at most this many wait
    // at once (or what AllowPendingAttaches set), and a further attach is refused at once
    // with a lost connection's error. Above the attaches that the gate (maxOperations) lets
    // run together, the global core's, the admin probe's and a node's heartbeat.
    static constexpr int kMostPendingAttaches = 32;
    // Raises the bound to n (never below kMostPendingAttaches), for a gate that lets more
    // operations, attaches among them, run at once. Any thread.
    static void AllowPendingAttaches(int n);
    static int MostPendingAttaches();
    // Attaches over the network whose thread still runs, also those given up; any thread.
    static int PendingAttaches();
    // A thread may still be inside the database library (an attachment abandoned, or an
    // attach over the network that has not come back): the process must end without the
    // library's global destructors.
    static bool EngineMayBeBusy();

    // A statement prepared once for this attachment and kept until it ends (FbStatement::
    // PrepareKept); for the statements made at every passage. Owner's thread only.
    Firebird::IStatement* Kept(Firebird::ITransaction* transaction, const std::string& sql);
    void DropDatabase();

    // Any thread (a look, not a promise).
    bool Attached() const { return attached_.load(); }
    Firebird::IAttachment* Handle() const;
    // Attachments opened, in the whole process, on a connection whose previous attachment was
    // lost rather than detached: the reconnects. A first attachment is none.
    static std::uint64_t Reattachments() { return reattachments_.load(); }

    // From another thread, while a call on this connection may be running. Raise asks the
    // database to cancel the running call (it needs an answer from the database); Abort
    // closes the client's side of the connection at once, which ends any wait on a
    // database that no longer answers and leaves the attachment lost. Never throws.
    enum class CancelKind { Raise, Abort };
    void Cancel(CancelKind kind) noexcept;

private:
    struct PendingAttach;
    Firebird::IAttachment* AttachOverNetwork(const std::string& database, const FbLogin& login);
    void SetAttachment(Firebird::IAttachment* attachment);
    void ForgetAttachment(bool release);

    // Guards the handle against Cancel while the owner's thread sets or lets it go; never held
    // during a call into the database.
    std::mutex handleMutex_;
    FbPtr<Firebird::IAttachment> attachment_;
    std::shared_ptr<PendingAttach> pending_;  // an attach over the network under way
    // Prepared statements by their text; owner's thread only, gone with the attachment.
    std::map<std::string, FbPtr<Firebird::IStatement>> kept_;
    std::atomic<bool> attached_{false};
    // The last attachment ended without a detach (dropped or abandoned); owner's thread only.
    bool lost_ = false;
    static inline std::atomic<std::uint64_t> reattachments_{0};
};

// Read-write, no wait, read committed with record versions: a row that another transaction
// holds locked fails at once with a lock conflict.
class FbTransaction {
public:
    explicit FbTransaction(FbConnection& connection);
    // Rolls back a transaction that is still active; never throws.
    ~FbTransaction();
    FbTransaction(const FbTransaction&) = delete;
    FbTransaction& operator=(const FbTransaction&) = delete;

    void Start();
    // Starts the transaction that a SET TRANSACTION statement describes instead, e.g. one that
    // reserves tables.
    void Start(const std::string& setTransactionSql);
    void Commit();
    void Rollback();
    // Rolls back when active and swallows any error; the handle is gone afterwards.
    void RollbackQuietly() noexcept;
    bool Active() const { return transaction_ != nullptr; }
    Firebird::ITransaction* Handle() const;

private:
    FbConnection& connection_;
    FbPtr<Firebird::ITransaction> transaction_;
};

// A value bound to a statement parameter: an integer, a big integer or a UTF-8 text.
using FbValue = std::variant<std::int32_t, std::int64_t, std::string>;

// One statement bound to a connection and a transaction. Every column is read as UTF-8 text
// whatever its type, because the output layout is rewritten to VARCHAR UTF8 and Firebird
// converts; text parameters travel as VARCHAR UTF8 the same way.
class FbStatement {
public:
    FbStatement(FbConnection& connection, FbTransaction& transaction);
    ~FbStatement();
    FbStatement(const FbStatement&) = delete;
    FbStatement& operator=(const FbStatement&) = delete;

    void Prepare(const std::string& sql);
    // The same, with the connection's kept statement for this text (FbConnection::Kept): the
    // text is compiled once per attachment.
    void PrepareKept(const std::string& sql);
    const std::string& Sql() const { return sql_; }
    // Runs the prepared statement and positions on the first row, or on the end.
    void Execute(const std::vector<FbValue>& params = {});
    bool Eof() const { return eof_; }
    void Next();
    unsigned ColumnCount() const { return static_cast<unsigned>(columns_.size()); }
    // The column of the current row as text; NULL reads as an empty text.
    std::string AsText(unsigned column) const;
    bool IsNull(unsigned column) const;
    // Closes an open cursor; the statement stays prepared.
    void Close();

private:
    struct Column {
        unsigned offset;
        unsigned nullOffset;
    };

    void Fetch();
    void ReleaseCursor() noexcept;
    void Reset();
    void Describe();  // the cursor flag, the columns and the row buffer
    const Column& At(unsigned column) const;

    FbConnection& connection_;
    FbTransaction& transaction_;
    std::string sql_;
    FbPtr<Firebird::IStatement> statement_;
    FbPtr<Firebird::IMessageMetadata> outMetadata_;
    FbPtr<Firebird::IResultSet> cursor_;
    std::vector<Column> columns_;
    std::vector<unsigned char> row_;
    bool hasCursor_ = false;
    bool eof_ = true;
    bool kept_ = false;  // the connection's: released, never freed, at the end
};
