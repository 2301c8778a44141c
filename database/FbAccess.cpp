#include "database/FbAccess.h"

#include <dlfcn.h>
#include <firebird/Interface.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

using namespace Firebird;

namespace {

constexpr unsigned kCharsetUtf8 = 4;
constexpr unsigned kMaxVarcharBytes = 32765;
// Room for any number, date or time written as text.
constexpr unsigned kMinTextColumnBytes = 64;
constexpr unsigned kSqlDialect = 3;

IMaster* Master() {
    static IMaster* const master = fb_get_master_interface();
    return master;
}

// One status object per call, disposed when the call is over.
class ScopedStatus {
public:
    ScopedStatus() : status_(Master()->getStatus()), wrapper_(status_) {}
    ~ScopedStatus() { status_->dispose(); }
    ScopedStatus(const ScopedStatus&) = delete;
    ScopedStatus& operator=(const ScopedStatus&) = delete;
    ThrowStatusWrapper* Get() { return &wrapper_; }

private:
    IStatus* status_;
    ThrowStatusWrapper wrapper_;
};

std::vector<std::intptr_t> ErrorCodes(const std::intptr_t* vector) {
    std::vector<std::intptr_t> codes;
    while (vector && *vector != isc_arg_end) {
        const std::intptr_t kind = *vector++;
        if (kind == isc_arg_cstring) {
            vector += 2;
            continue;
        }
        if (kind == isc_arg_gds) codes.push_back(*vector);
        ++vector;
    }
    return codes;
}

FbError ToError(IStatus* status) {
    char text[8192];
    const unsigned length = Master()->getUtilInterface()->formatStatus(text, sizeof text, status);
    return FbError(std::string(text, std::min<unsigned>(length, sizeof text)),
                   ErrorCodes(status->getErrors()));
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer is told to ignore what the engine does inside (it is not instrumented), and
// it dies when a library that it ignores is unloaded, as the client does with the engine at
// exit. So under it, and only there, the engine stays loaded once an attach has loaded it.
void KeepEngineLoaded() {
    static std::atomic<bool> kept{false};
    if (kept.load()) return;
    // Wherever the client found it: by the name of the loaded module.
    std::string engine;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            const std::string_view name(info->dlpi_name ? info->dlpi_name : "");
            if (!name.ends_with("/libEngine12.so")) return 0;
            *static_cast<std::string*>(out) = name;
            return 1;
        },
        &engine);
    if (!engine.empty() && ::dlopen(engine.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
        kept = true;
}
#else
void KeepEngineLoaded() {}
#endif

// An attach loads the engine whether or not it succeeds.
struct EngineKeeper {
    ~EngineKeeper() { KeepEngineLoaded(); }
};

// Runs one block of Firebird calls and turns its status into an FbError.
template <class Body>
decltype(auto) Guarded(Body&& body) {
    ScopedStatus status;
    try {
        return body(status.Get());
    } catch (const FbException& e) {
        throw ToError(e.getStatus());
    }
}

struct XpbDisposer {
    void operator()(IXpbBuilder* builder) const { builder->dispose(); }
};
using XpbPtr = std::unique_ptr<IXpbBuilder, XpbDisposer>;

XpbPtr NewXpb(ThrowStatusWrapper* status, unsigned kind) {
    return XpbPtr(Master()->getUtilInterface()->getXpbBuilder(status, kind, nullptr, 0));
}

XpbPtr LoginDpb(ThrowStatusWrapper* status, const FbLogin& login) {
    XpbPtr dpb = NewXpb(status, IXpbBuilder::DPB);
    if (!login.user.empty()) dpb->insertString(status, isc_dpb_user_name, login.user.c_str());
    if (!login.password.empty()) {
        dpb->insertString(status, isc_dpb_password, login.password.c_str());
    }
    if (!login.charSet.empty()) dpb->insertString(status, isc_dpb_lc_ctype, login.charSet.c_str());
    if (login.connectTimeoutSeconds > 0)
        dpb->insertInt(status, isc_dpb_connect_timeout, login.connectTimeoutSeconds);
    return dpb;
}

template <class T>
FbPtr<T> Own(T* handle) {
    return FbPtr<T>(handle);
}

}  // namespace

template <class T>
void FbReleaser<T>::operator()(T* handle) const {
    handle->release();
}
template struct FbReleaser<IAttachment>;
template struct FbReleaser<ITransaction>;
template struct FbReleaser<IStatement>;
template struct FbReleaser<IResultSet>;
template struct FbReleaser<IMessageMetadata>;

// ---------------------------------------------------------------------------------------------

FbError::FbError(const std::string& text, std::vector<std::intptr_t> codes)
    : std::runtime_error(text), codes_(std::move(codes)) {}

bool FbError::HasCode(std::intptr_t code) const {
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}

bool FbError::ConnectionLost() const {
    static constexpr std::intptr_t kLost[] = {
        isc_network_error,   isc_net_read_err,       isc_net_write_err,
        isc_net_connect_err, isc_lost_db_connection, isc_conn_lost,
        isc_att_shutdown,    isc_shutdown,           isc_bad_db_handle};
    return std::any_of(std::begin(kLost), std::end(kLost),
                       [this](std::intptr_t code) { return HasCode(code); });
}

bool FbError::LockConflict() const {
    // Firebird 3 words a no-wait conflict on a row as "update conflicts with concurrent
    // update" and one on a table or metadata lock as "lock conflict on no wait transaction";
    // both are a concurrent writer that will soon be done.
    return HasCode(isc_lock_conflict) || HasCode(isc_update_conflict);
}

bool FbError::Cancelled() const {
    return HasCode(isc_cancelled);
}

bool FbError::DuplicateKey() const {
    return HasCode(isc_unique_key_violation) || HasCode(isc_no_dup);
}

bool IsConnectionLost(const std::exception& error) {
    const auto* fbError = dynamic_cast<const FbError*>(&error);
    return fbError && fbError->ConnectionLost();
}

bool IsLockConflict(const std::exception& error) {
    const auto* fbError = dynamic_cast<const FbError*>(&error);
    return fbError && fbError->LockConflict();
}

// ---------------------------------------------------------------------------------------------

// The library bounds only the TCP connect of an attach, not the exchange after it, and an
// attach cannot be cancelled: on a network that stops forwarding it would wait for ever. So
// it runs on a thread of its own, and a caller that is out of time, or cancelled, leaves it
// there; the thread lets go of whatever it gets in the end.
struct FbConnection::PendingAttach {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    bool done = false;
    bool abandoned = false;
    bool cancelled = false;
    IAttachment* attachment = nullptr;
    // Without an attachment, the failure as plain text and codes: neither an exception object
    // nor its reference-counted message is shared between the threads (ThreadSanitizer cannot
    // see the library's own count, and the attach thread may be the one that frees it).
    bool fromDatabase = false;
    std::string errorText;
    std::vector<std::intptr_t> errorCodes;
};

FbConnection::FbConnection() = default;

FbConnection::~FbConnection() {
    Close();
}

void FbConnection::Close() noexcept {
    try {
        Detach();
    } catch (...) {
        Drop();
    }
}

void FbConnection::SetAttachment(IAttachment* attachment) {
    std::lock_guard lock(handleMutex_);
    attachment_.reset(attachment);
    attached_ = attachment_ != nullptr;
    if (attached_ && std::exchange(lost_, false)) ++reattachments_;
}

void FbConnection::ForgetAttachment(bool release) {
    kept_.clear();
    std::lock_guard lock(handleMutex_);
    if (release)
        attachment_.reset();
    else
        static_cast<void>(attachment_.release());  // a detach has released it already
    // Released without a detach: lost, unless it was forgotten already.
    lost_ = release ? lost_ || attached_ : false;
    attached_ = false;
}

void FbConnection::Cancel(CancelKind kind) noexcept {
    std::lock_guard lock(handleMutex_);
    if (pending_) {
        // An attach cannot be cancelled: its caller stops waiting for it instead.
        std::lock_guard pendingLock(pending_->mutex);
        pending_->cancelled = true;
        pending_->changed.notify_all();
        return;
    }
    if (!attachment_) return;
    try {
        Guarded([&](ThrowStatusWrapper* status) {
            attachment_->cancelOperation(
                status, kind == CancelKind::Abort ? fb_cancel_abort : fb_cancel_raise);
        });
    } catch (...) {
        // Nothing running, or the connection is gone already: nothing to cancel.
    }
}

void FbConnection::Attach(const std::string& database, const FbLogin& login) {
    Close();
    if (login.overNetwork) {
        SetAttachment(AttachOverNetwork(database, login));
        return;
    }
    const EngineKeeper keeper;
    SetAttachment(Guarded([&](ThrowStatusWrapper* status) {
        const XpbPtr dpb = LoginDpb(status, login);
        return Master()->getDispatcher()->attachDatabase(
            status, database.c_str(), dpb->getBufferLength(status), dpb->getBuffer(status));
    }));
}

namespace {

// Threads of attaches over the network that have not ended (FbConnection::PendingAttaches).
std::atomic<int> pendingAttaches{0};
std::atomic<int> mostPendingAttaches{FbConnection::kMostPendingAttaches};

// One place among the pending attaches, taken before the thread starts and given back when
// it ends.
class PendingAttachSlot {
public:
    PendingAttachSlot() {
        int n = pendingAttaches.load();
        do {
            if (n >= mostPendingAttaches.load()) {
                throw FbError("The database server has not answered " + std::to_string(n) +
                                  " attaches yet; no more are tried until it does",
                              {isc_network_error});
            }
        } while (!pendingAttaches.compare_exchange_weak(n, n + 1));
    }
    ~PendingAttachSlot() {
        if (held_) --pendingAttaches;
    }
    PendingAttachSlot(PendingAttachSlot&& other) noexcept
        : held_(std::exchange(other.held_, false)) {}
    PendingAttachSlot& operator=(PendingAttachSlot&&) = delete;

private:
    bool held_ = true;
};

}  // namespace

void FbConnection::AllowPendingAttaches(int n) {
    mostPendingAttaches = std::max(n, kMostPendingAttaches);
}

int FbConnection::MostPendingAttaches() {
    return mostPendingAttaches.load();
}

int FbConnection::PendingAttaches() {
    return pendingAttaches.load();
}

IAttachment* FbConnection::AttachOverNetwork(const std::string& database, const FbLogin& login) {
    PendingAttachSlot slot;
    auto pending = std::make_shared<PendingAttach>();
    std::thread([pending, database, login, slot = std::move(slot)] {
        IAttachment* attachment = nullptr;
        bool fromDatabase = false;
        std::string errorText;
        std::vector<std::intptr_t> errorCodes;
        try {
            attachment = Guarded([&](ThrowStatusWrapper* status) {
                const XpbPtr dpb = LoginDpb(status, login);
                return Master()->getDispatcher()->attachDatabase(
                    status, database.c_str(), dpb->getBufferLength(status), dpb->getBuffer(status));
            });
        } catch (const FbError& e) {
            fromDatabase = true;
            errorText.assign(e.what());
            errorCodes = e.Codes();
        } catch (const std::exception& e) {
            errorText.assign(e.what());
        } catch (...) {
            errorText = "the attach failed";
        }
        std::unique_lock lock(pending->mutex);
        if (pending->abandoned) {
            lock.unlock();
            if (attachment) {
                // Nobody wants it any more; the server sees the connection close.
                ScopedStatus status;
                try {
                    attachment->detach(status.Get());
                } catch (...) {
                    attachment->release();
                }
            }
            return;
        }
        pending->attachment = attachment;
        pending->fromDatabase = fromDatabase;
        pending->errorText = std::move(errorText);
        pending->errorCodes = std::move(errorCodes);
        pending->done = true;
        pending->changed.notify_all();
    }).detach();
    {
        std::lock_guard lock(handleMutex_);
        pending_ = pending;
    }
    std::unique_lock lock(pending->mutex);
    const auto ready = [&] { return pending->done || pending->cancelled; };
    if (login.connectTimeoutSeconds > 0)
        pending->changed.wait_for(lock, std::chrono::seconds(login.connectTimeoutSeconds), ready);
    else
        pending->changed.wait(lock, ready);
    const bool done = pending->done;
    if (!done) pending->abandoned = true;
    lock.unlock();
    {
        std::lock_guard handleLock(handleMutex_);
        pending_.reset();
    }
    if (!done) {
        throw FbError("The database server did not answer the attach within " +
                          std::to_string(login.connectTimeoutSeconds) + " s",
                      {isc_network_error});
    }
    if (!pending->attachment) {
        if (pending->fromDatabase) throw FbError(pending->errorText, pending->errorCodes);
        throw std::runtime_error(pending->errorText);
    }
    return pending->attachment;
}

void FbConnection::Create(const std::string& database, const FbLogin& login,
                          const FbCreateOptions& options) {
    Close();
    const EngineKeeper keeper;
    SetAttachment(Guarded([&](ThrowStatusWrapper* status) {
        const XpbPtr dpb = LoginDpb(status, login);
        dpb->insertInt(status, isc_dpb_sql_dialect, kSqlDialect);
        dpb->insertInt(status, isc_dpb_force_write, options.forcedWrites ? 1 : 0);
        if (!options.defaultCharSet.empty()) {
            dpb->insertString(status, isc_dpb_set_db_charset, options.defaultCharSet.c_str());
        }
        return Master()->getDispatcher()->createDatabase(
            status, database.c_str(), dpb->getBufferLength(status), dpb->getBuffer(status));
    }));
}

void FbConnection::Detach() {
    if (!attachment_) return;
    kept_.clear();  // freed while the attachment still answers
    // A reference of our own for as long as the detach and its aftermath last: a Cancel from
    // the watchdog may come between the detach and the moment the handle is forgotten, and
    // must then meet a detached attachment, not freed memory.
    IAttachment* const handle = attachment_.get();
    handle->addRef();
    try {
        Guarded([&](ThrowStatusWrapper* status) { handle->detach(status); });
    } catch (...) {
        handle->release();
        throw;
    }
    ForgetAttachment(false);  // the detach has released the attachment's own reference
    handle->release();
}

void FbConnection::Drop() {
    // Letting go of an attachment that was never detached makes the client library detach
    // it, which waits for a server that may not answer: its connection is closed first.
    Cancel(CancelKind::Abort);
    ForgetAttachment(true);
}

namespace {
std::atomic<bool> anyAbandoned{false};
}

void FbConnection::Abandon() noexcept {
    for (auto& [sql, statement] : kept_) static_cast<void>(statement.release());
    kept_.clear();
    std::lock_guard lock(handleMutex_);
    if (!attachment_) return;
    static_cast<void>(attachment_.release());
    attached_ = false;
    lost_ = true;
    anyAbandoned = true;
}

bool FbConnection::AnyAbandoned() {
    return anyAbandoned.load();
}

bool FbConnection::EngineMayBeBusy() {
    return AnyAbandoned() || PendingAttaches() > 0;
}

IStatement* FbConnection::Kept(ITransaction* transaction, const std::string& sql) {
    if (const auto it = kept_.find(sql); it != kept_.end()) return it->second.get();
    FbPtr<IStatement> statement = Guarded([&](ThrowStatusWrapper* status) {
        return Own(attachment_->prepare(status, transaction, 0, sql.c_str(), kSqlDialect,
                                        IStatement::PREPARE_PREFETCH_METADATA));
    });
    return kept_.emplace(sql, std::move(statement)).first->second.get();
}

void FbConnection::DropDatabase() {
    if (!attachment_) return;
    kept_.clear();
    IAttachment* const handle = attachment_.get();
    handle->addRef();  // as in Detach
    try {
        Guarded([&](ThrowStatusWrapper* status) { handle->dropDatabase(status); });
    } catch (...) {
        handle->release();
        throw;
    }
    ForgetAttachment(false);
    handle->release();
}

IAttachment* FbConnection::Handle() const {
    if (!attachment_) throw std::runtime_error("Database is not connected");
    return attachment_.get();
}

// ---------------------------------------------------------------------------------------------

FbTransaction::FbTransaction(FbConnection& connection) : connection_(connection) {}

FbTransaction::~FbTransaction() {
    RollbackQuietly();
}

void FbTransaction::Start() {
    if (transaction_) return;
    transaction_ = Own(Guarded([&](ThrowStatusWrapper* status) {
        const XpbPtr tpb = NewXpb(status, IXpbBuilder::TPB);
        tpb->insertTag(status, isc_tpb_write);
        tpb->insertTag(status, isc_tpb_nowait);
        tpb->insertTag(status, isc_tpb_read_committed);
        tpb->insertTag(status, isc_tpb_rec_version);
        return connection_.Handle()->startTransaction(status, tpb->getBufferLength(status),
                                                      tpb->getBuffer(status));
    }));
}

void FbTransaction::Start(const std::string& setTransactionSql) {
    if (transaction_) return;
    transaction_ = Own(Guarded([&](ThrowStatusWrapper* status) {
        return connection_.Handle()->execute(status, nullptr, 0, setTransactionSql.c_str(),
                                             kSqlDialect, nullptr, nullptr, nullptr, nullptr);
    }));
}

void FbTransaction::Commit() {
    if (!transaction_) return;
    Guarded([&](ThrowStatusWrapper* status) { transaction_->commit(status); });
    static_cast<void>(transaction_.release());
}

void FbTransaction::Rollback() {
    if (!transaction_) return;
    Guarded([&](ThrowStatusWrapper* status) { transaction_->rollback(status); });
    static_cast<void>(transaction_.release());
}

void FbTransaction::RollbackQuietly() noexcept {
    try {
        Rollback();
    } catch (...) {
        transaction_.reset();
    }
}

ITransaction* FbTransaction::Handle() const {
    if (!transaction_) throw std::runtime_error("Transaction is not active");
    return transaction_.get();
}

// ---------------------------------------------------------------------------------------------

FbStatement::FbStatement(FbConnection& connection, FbTransaction& transaction)
    : connection_(connection), transaction_(transaction) {}

FbStatement::~FbStatement() {
    ReleaseCursor();
    if (!statement_) return;
    if (kept_) {
        statement_.reset();  // the connection keeps it
        return;
    }
    try {
        Guarded([&](ThrowStatusWrapper* status) { statement_->free(status); });
        static_cast<void>(statement_.release());
    } catch (...) {
        statement_.reset();
    }
}

void FbStatement::Reset() {
    ReleaseCursor();
    statement_.reset();  // a kept one is only released: its connection frees it
    kept_ = false;
    outMetadata_.reset();
    columns_.clear();
    row_.clear();
    eof_ = true;
}

void FbStatement::Prepare(const std::string& sql) {
    Reset();
    sql_ = sql;
    statement_ = Guarded([&](ThrowStatusWrapper* status) {
        return Own(connection_.Handle()->prepare(status, transaction_.Handle(), 0, sql.c_str(),
                                                 kSqlDialect,
                                                 IStatement::PREPARE_PREFETCH_METADATA));
    });
    Describe();
}

void FbStatement::PrepareKept(const std::string& sql) {
    Reset();
    sql_ = sql;
    IStatement* const statement = connection_.Kept(transaction_.Handle(), sql);
    statement->addRef();
    statement_ = Own(statement);
    kept_ = true;
    Describe();
}

void FbStatement::Describe() {
    Guarded([&](ThrowStatusWrapper* status) {
        hasCursor_ = (statement_->getFlags(status) & IStatement::FLAG_HAS_CURSOR) != 0;

        // Ask Firebird for every column as VARCHAR UTF8: it converts numbers, dates and
        // texts of any character set for us.
        const FbPtr<IMessageMetadata> described = Own(statement_->getOutputMetadata(status));
        const unsigned count = described->getCount(status);
        if (count == 0) return;
        const auto builder = Own(described->getBuilder(status));
        for (unsigned i = 0; i < count; ++i) {
            const unsigned original = described->getLength(status, i);
            const unsigned bytes =
                described->getCharSet(status, i) == kCharsetUtf8 ? original : original * 4;
            builder->setType(status, i, SQL_VARYING);
            builder->setSubType(status, i, 0);
            builder->setScale(status, i, 0);
            builder->setCharSet(status, i, kCharsetUtf8);
            builder->setLength(status, i, std::clamp(bytes, kMinTextColumnBytes, kMaxVarcharBytes));
        }
        outMetadata_ = Own(builder->getMetadata(status));
        row_.resize(outMetadata_->getMessageLength(status));
        for (unsigned i = 0; i < count; ++i) {
            columns_.push_back(
                {outMetadata_->getOffset(status, i), outMetadata_->getNullOffset(status, i)});
        }
    });
}

void FbStatement::Execute(const std::vector<FbValue>& params) {
    if (!statement_) throw std::runtime_error("Statement is not prepared");
    ReleaseCursor();
    eof_ = true;
    Guarded([&](ThrowStatusWrapper* status) {
        FbPtr<IMessageMetadata> inMetadata;
        std::vector<unsigned char> input;
        if (!params.empty()) {
            const auto builder =
                Own(Master()->getMetadataBuilder(status, static_cast<unsigned>(params.size())));
            for (unsigned i = 0; i < params.size(); ++i) {
                if (const auto* text = std::get_if<std::string>(&params[i])) {
                    builder->setType(status, i, SQL_VARYING);
                    builder->setCharSet(status, i, kCharsetUtf8);
                    builder->setLength(status, i,
                                       std::max<unsigned>(1, static_cast<unsigned>(text->size())));
                } else if (std::holds_alternative<std::int64_t>(params[i])) {
                    builder->setType(status, i, SQL_INT64);
                    builder->setLength(status, i, sizeof(std::int64_t));
                    builder->setScale(status, i, 0);
                } else {
                    builder->setType(status, i, SQL_LONG);
                    builder->setLength(status, i, sizeof(std::int32_t));
                    builder->setScale(status, i, 0);
                }
            }
            inMetadata = Own(builder->getMetadata(status));
            input.resize(inMetadata->getMessageLength(status));
            for (unsigned i = 0; i < params.size(); ++i) {
                unsigned char* field = input.data() + inMetadata->getOffset(status, i);
                const std::int16_t notNull = 0;
                std::memcpy(input.data() + inMetadata->getNullOffset(status, i), &notNull,
                            sizeof notNull);
                if (const auto* text = std::get_if<std::string>(&params[i])) {
                    if (text->size() > kMaxVarcharBytes) {
                        throw std::runtime_error("Text parameter is too long");
                    }
                    const auto length = static_cast<std::uint16_t>(text->size());
                    std::memcpy(field, &length, sizeof length);
                    std::memcpy(field + sizeof length, text->data(), text->size());
                } else if (const auto* big = std::get_if<std::int64_t>(&params[i])) {
                    std::memcpy(field, big, sizeof *big);
                } else {
                    const std::int32_t value = std::get<std::int32_t>(params[i]);
                    std::memcpy(field, &value, sizeof value);
                }
            }
        }

        if (hasCursor_) {
            cursor_ = Own(statement_->openCursor(status, transaction_.Handle(), inMetadata.get(),
                                                 input.data(), outMetadata_.get(), 0));
        } else {
            statement_->execute(status, transaction_.Handle(), inMetadata.get(), input.data(),
                                outMetadata_.get(), row_.empty() ? nullptr : row_.data());
            // A singleton result (EXECUTE PROCEDURE, RETURNING) is the one row there is.
            eof_ = columns_.empty();
        }
    });
    if (hasCursor_) Fetch();
}

void FbStatement::Fetch() {
    if (!cursor_) {
        eof_ = true;
        return;
    }
    const int result = Guarded(
        [&](ThrowStatusWrapper* status) { return cursor_->fetchNext(status, row_.data()); });
    eof_ = result != IStatus::RESULT_OK;
}

void FbStatement::Next() {
    if (eof_) return;
    if (hasCursor_) {
        Fetch();
    } else {
        eof_ = true;
    }
}

const FbStatement::Column& FbStatement::At(unsigned column) const {
    if (eof_) throw std::runtime_error("No current row");
    if (column >= columns_.size()) {
        throw std::runtime_error("Column index " + std::to_string(column) +
                                 " out of range, the result has " +
                                 std::to_string(columns_.size()) + " columns");
    }
    return columns_[column];
}

bool FbStatement::IsNull(unsigned column) const {
    std::int16_t indicator = 0;
    std::memcpy(&indicator, row_.data() + At(column).nullOffset, sizeof indicator);
    return indicator != 0;
}

std::string FbStatement::AsText(unsigned column) const {
    if (IsNull(column)) return {};
    const unsigned char* field = row_.data() + At(column).offset;
    std::uint16_t length = 0;
    std::memcpy(&length, field, sizeof length);
    return std::string(reinterpret_cast<const char*>(field + sizeof length), length);
}

void FbStatement::Close() {
    eof_ = true;
    if (!cursor_) return;
    Guarded([&](ThrowStatusWrapper* status) { cursor_->close(status); });
    static_cast<void>(cursor_.release());
}

void FbStatement::ReleaseCursor() noexcept {
    try {
        Close();
    } catch (...) {
        cursor_.reset();
    }
}
