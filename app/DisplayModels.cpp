/*
 * Holds the log lines, label, chart and device rows that views read, and announces changes through
 * Qt signals. Methods that change this data assert the main thread, except the binding of a row to
 * a connection, which other threads may call. In the device list one mutex covers the rows and
 * their contents. Signals go out while it is not held, because a connected view may read back
 * through methods that take the same non-recursive mutex. Rows are shared, so a caller can still
 * hold one after the list has dropped it.
 */
#include "app/DisplayModels.h"

#include <algorithm>
#include <stdexcept>

#include "common/MainThread.h"

// ---------------------------------------------------------------- LogListModel

LogListModel::LogListModel(QObject* parent) : QAbstractListModel(parent) {}

void LogListModel::Append(const std::string& text, TColor color, std::uint64_t object) {
    AssertMainThread();
    const int row = int(lines_.size());
    beginInsertRows({}, row, row);
    lines_.push_back({text, color, object});
    endInsertRows();
    emit LineAppended(QString::fromStdString(text), color);
}

void LogListModel::Clear() {
    AssertMainThread();
    beginResetModel();
    lines_.clear();
    // clear() alone keeps the capacity; this asks for the memory of a long log to be given back.
    lines_.shrink_to_fit();
    endResetModel();
}

// Searches from the top and gives the first match. Lines appended without an object carry 0, so a
// search for 0 finds the first of those.
int LogListModel::FindByObject(std::uint64_t object) const {
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].object == object) return int(i);
    return -1;
}

void LogListModel::SetText(int i, const std::string& text) {
    AssertMainThread();
    // at() throws on a bad index before any view is told of a change.
    lines_.at(std::size_t(i)).text = text;
    emit dataChanged(index(i), index(i));
}

// The index must name an existing line, as nothing here checks it; a -1 from FindByObject has to
// be filtered out by the caller.
void LogListModel::RemoveAt(int i) {
    AssertMainThread();
    beginRemoveRows({}, i, i);
    lines_.erase(lines_.begin() + i);
    endRemoveRows();
}

int LogListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(lines_.size());
}

QVariant LogListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || std::size_t(index.row()) >= lines_.size()) return {};
    const Line& l = lines_[std::size_t(index.row())];
    if (role == Qt::DisplayRole) return QString::fromStdString(l.text);
    if (role == Qt::UserRole) return quint32(l.color);
    if (role == Qt::UserRole + 1) return quint64(l.object);
    return {};
}

// ---------------------------------------------------------------- label and chart

void LabelModel::SetText(const QString& t) {
    AssertMainThread();
    text_ = t;
    emit TextChanged(t);
}

// The index must be 0 or 1, the two series there are; it is not checked.
void ChartModel::ClearSeries(int i) {
    AssertMainThread();
    series_[std::size_t(i)].clear();
    emit Changed();
}

void ChartModel::AddPoint(int i, double x, double y) {
    AssertMainThread();
    series_[std::size_t(i)].push_back({x, y});
    emit Changed();
}

void ChartModel::SetAxis(double min, double max) {
    AssertMainThread();
    min_ = min;
    max_ = max;
    emit Changed();
}

// ---------------------------------------------------------------- DeviceRow

DeviceRow::DeviceRow(DeviceListModel* owner, std::string caption,
                     const std::vector<std::string>& subItems)
    : model(owner),
      caption(std::move(caption)),
      columns(int(std::min<std::size_t>(subItems.size(), std::size_t(DeviceColumn::Count) - 1)) +
              1) {
    // Column c takes sub-item c - 1, since column 0 is the alias. Three sub-items give four
    // columns, so the row ends at OutOfService; sub-items beyond the eighth are ignored.
    for (int c = 1; c < columns; ++c) Field(DeviceColumn(c)) = subItems[std::size_t(c - 1)];
}

namespace {
// The one switch from a column to its field, for the const and the writable row.
template <class Row>
auto& FieldOf(Row& row, DeviceColumn c) {
    switch (c) {
        case DeviceColumn::Alias:
            return row.caption;
        case DeviceColumn::Id:
            return row.id;
        case DeviceColumn::Connect:
            return row.connect;
        case DeviceColumn::OutOfService:
            return row.outOfService;
        case DeviceColumn::Type:
            return row.type;
        case DeviceColumn::Connected:
            return row.connected;
        case DeviceColumn::State:
            return row.state;
        case DeviceColumn::Info:
            return row.info;
        case DeviceColumn::Address:
            return row.address;
        case DeviceColumn::Count:
            break;
    }
    // Reached by Count or a number outside the enum. The alias is no sub-item, so the message
    // counts one lower: Count, which is 9, is reported as 8.
    throw std::out_of_range("List index out of bounds (" + std::to_string(int(c) - 1) + ")");
}
}  // namespace

std::string& DeviceRow::Field(DeviceColumn c) {
    return FieldOf(*this, c);
}

const std::string& DeviceRow::Text(DeviceColumn c) const {
    // The result is a reference, so the empty text must outlive the call.
    static const std::string none;
    return Has(c) ? FieldOf(*this, c) : none;
}

// ---------------------------------------------------------------- DeviceListModel

DeviceListModel::DeviceListModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)) {}

QStringList DeviceListModel::DefaultHeaders() {
    return {"Alias",     "ID",   "Pripojit", "Odstaveno", "Typ Brambory",
            "Connected", "Stav", "Info",     "IP :  Port"};
}

void DeviceListModel::ClearRows() {
    AssertMainThread();
    beginResetModel();
    {
        std::lock_guard l(mutex_);
        // Rows may live on in other holders; the null model tells them that the list no longer has
        // them.
        for (auto& r : rows_) r->model = nullptr;
        rows_.clear();
        index_.clear();
    }
    endResetModel();
}

DeviceRowRef DeviceListModel::AddRow(std::string caption,
                                     const std::vector<std::string>& subItems) {
    AssertMainThread();
    auto row = std::make_shared<DeviceRow>(this, std::move(caption), subItems);
    // RowCount locks the mutex itself, so it is called before the lock below. The number stays
    // right in between because only the main thread adds or clears rows.
    const int n = RowCount();
    beginInsertRows({}, n, n);
    {
        std::lock_guard l(mutex_);
        // Taken before push_back, the size is the new row's position. Rows are only appended or
        // cleared together, so stored positions never shift; removing a single row would mean
        // renumbering those after it.
        index_[row.get()] = int(rows_.size());
        rows_.push_back(row);
    }
    endInsertRows();
    return row;
}

int DeviceListModel::RowCount() const {
    std::lock_guard l(mutex_);
    return int(rows_.size());
}

// Hands out a shared pointer, so the row stays alive after the lock is released even if the list
// is cleared. A bad index throws.
DeviceRowRef DeviceListModel::Row(int i) const {
    std::lock_guard l(mutex_);
    return rows_.at(std::size_t(i));
}

int DeviceListModel::IndexOf(const DeviceRow* row) const {
    std::lock_guard l(mutex_);
    const auto it = index_.find(row);
    return it == index_.end() ? -1 : it->second;
}

void DeviceListModel::SetText(const DeviceRowRef& row, DeviceColumn column,
                              const std::string& text) {
    AssertMainThread();
    // A missing column counts as the catalogue's sub-item it would have been.
    if (!row->Has(column))
        throw std::out_of_range("List index out of bounds (" + std::to_string(int(column) - 1) +
                                ")");
    {
        std::lock_guard l(mutex_);
        row->Field(column) = text;
    }
    // IndexOf takes the mutex too, hence the closed block above. It gives -1 for a row the list
    // has dropped: the text is still written, but no view is told.
    const int r = IndexOf(row.get());
    if (r >= 0) emit dataChanged(index(r, int(column)), index(r, int(column)));
}

QPointer<LogListModel> DeviceListModel::DeviceLog(const DeviceRowRef& row) const {
    std::lock_guard l(mutex_);
    return row->deviceLog;
}

void DeviceListModel::Bind(const DeviceRowRef& row, std::uint64_t contextId) {
    // The one writer that connection threads call (registration binds its row at once); the
    // mutex makes it safe.
    std::lock_guard l(mutex_);
    // Unbinding keeps the mark, and so does binding the same connection again. Going from 5 to 0
    // leaves a blocked row blocked; the next binding, even to 5, differs from the stored 0 and
    // clears it.
    if (contextId != 0 && contextId != row->boundContext) row->blocked = false;
    row->boundContext = contextId;
}

void DeviceListModel::NoteCommandSent(const DeviceRowRef& row, std::uint64_t contextId,
                                      const std::string& cmd) {
    AssertMainThread();
    if (cmd != "BT" && cmd != "BF") return;
    {
        std::lock_guard l(mutex_);
        // Drops a command meant for an earlier connection, such as a "BT" for 5 when the row is
        // now bound to 6, and one that changes nothing, so that no needless signal follows.
        if (row->boundContext != contextId || row->blocked == (cmd == "BT")) return;
        row->blocked = cmd == "BT";
    }
    // The views draw no mark of their own; the web console hears of the row's change.
    const int r = IndexOf(row.get());
    if (r >= 0) emit dataChanged(index(r, 0), index(r, ColumnCount() - 1));
}

bool DeviceListModel::Blocked(const DeviceRowRef& row) const {
    std::lock_guard l(mutex_);
    return row->blocked;
}

void DeviceListModel::AttachDeviceLog(const DeviceRowRef& row, LogListModel* deviceLog) {
    AssertMainThread();
    // The pointer is written on the main thread only, but DeviceLog may read it from another
    // thread at the same moment.
    std::lock_guard l(mutex_);
    row->deviceLog = deviceLog;
}

std::uint64_t DeviceListModel::BoundContext(const DeviceRowRef& row) const {
    std::lock_guard l(mutex_);
    return row->boundContext;
}

// Rows too short to have an Id column are passed over; their id is empty and would otherwise match
// an empty search text.
DeviceRowRef DeviceListModel::FindFirstById(const std::string& text) const {
    std::lock_guard l(mutex_);
    for (const auto& r : rows_)
        if (r->Has(DeviceColumn::Id) && r->id == text) return r;
    return nullptr;
}

DeviceRowRef DeviceListModel::FindBound(std::uint64_t contextId) const {
    // 0 marks an unbound row, so searching for it would return the first row without a connection.
    if (contextId == 0) return nullptr;
    std::lock_guard l(mutex_);
    for (const auto& r : rows_)
        if (r->boundContext == contextId) return r;
    return nullptr;
}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : RowCount();
}

int DeviceListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount();
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    // Row locks and releases the mutex by itself, so the lock for reading the text is taken only
    // afterwards; holding it here already would deadlock. The column check needs no lock, as a
    // row's column count never changes.
    const DeviceRowRef row = Row(index.row());
    const auto column = DeviceColumn(index.column());
    if (!row->Has(column)) return {};
    std::lock_guard l(mutex_);
    return QString::fromStdString(row->Text(column));
}

QVariant DeviceListModel::headerData(int section, Qt::Orientation o, int role) const {
    // Row headers, other roles and sections without a caption fall through to Qt's default.
    if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < headers_.size())
        return headers_[section];
    return QAbstractTableModel::headerData(section, o, role);
}
