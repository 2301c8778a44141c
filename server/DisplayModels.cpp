/*
 * Queues work onto the Qt main thread and holds the list, table, label and chart state that Qt
 * views display. Changes follow one pattern: check the thread, alter the stored data, then signal
 * the views, with begin/end calls around row changes. The device table also guards its rows with
 * mutex_, because connection threads bind rows while the main thread edits and draws them. Each
 * device row can carry a bound context and a log model, and the two may be set in either order.
 */
#include "server/DisplayModels.h"

#include <QCoreApplication>

#include "common/MainThread.h"

void PostToMainThread(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no event loop to deliver a queued call, so fn runs at
    // once on the calling thread.
    if (!app) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// The call is queued to the thread context lives in, and Qt drops it if context is destroyed
// before delivery. Without an application, context is not used at all.
void PostToMainThread(QObject* context, std::function<void()> fn) {
    if (!QCoreApplication::instance()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

// ---------------------------------------------------------------- LogListModel

LogListModel::LogListModel(QObject* parent) : QAbstractListModel(parent) {}

void LogListModel::Append(const std::string& text, TColor color, std::uint64_t object) {
    AssertMainThread();
    const int row = int(lines_.size());
    beginInsertRows({}, row, row);
    lines_.push_back({text, color, object});
    endInsertRows();
    // Emitted after endInsertRows, so a listener already finds the new line in the model.
    emit LineAppended(QString::fromStdString(text), color);
}

void LogListModel::Clear() {
    AssertMainThread();
    beginResetModel();
    lines_.clear();
    // clear() alone keeps the capacity, so a long log would go on holding its memory.
    lines_.shrink_to_fit();
    endResetModel();
}

// Scans from the oldest line, so with duplicates the lowest row wins; -1 means no match.
int LogListModel::FindByObject(std::uint64_t object) const {
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].object == object) return int(i);
    return -1;
}

void LogListModel::SetText(int i, const std::string& text) {
    AssertMainThread();
    // at() throws for a bad row, including a negative one, which the cast turns into a huge index;
    // no signal is sent then.
    lines_.at(std::size_t(i)).text = text;
    emit dataChanged(index(i), index(i));
}

// The row must exist: a -1 from FindByObject has to be filtered out by the caller.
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

void ChartModel::ClearSeries(int i) {
    AssertMainThread();
    series_[std::size_t(i)].clear();
    emit Changed();
}

// Every point sends its own Changed, so adding 100 points gives 100 signals.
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

// ---------------------------------------------------------------- DeviceListModel

DeviceListModel::DeviceListModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)) {}

// Column 0 shows the row's caption and column n shows subItems[n - 1], so "ID" is subItems[0], the
// text FindFirstById compares.
QStringList DeviceListModel::DefaultHeaders() {
    return {"Alias",     "ID",   "Pripojit", "Odstaveno", "Typ Brambory",
            "Connected", "Stav", "Info",     "IP :  Port"};
}

void DeviceListModel::ClearRows() {
    AssertMainThread();
    beginResetModel();
    {
        std::lock_guard l(mutex_);
        // Callers may still hold references to these rows, so each is cut off from the model
        // before the table lets go of it.
        for (auto& r : rows_) r->model = nullptr;
        rows_.clear();
        index_.clear();
    }
    // The lock has ended by now because views answer the reset by calling rowCount and data, which
    // take mutex_ themselves.
    endResetModel();
}

DeviceRowRef DeviceListModel::AddRow(std::string caption, std::vector<std::string> subItems) {
    AssertMainThread();
    auto row = std::make_shared<DeviceRow>(this, std::move(caption), std::move(subItems));
    const int n = RowCount();
    beginInsertRows({}, n, n);
    {
        std::lock_guard l(mutex_);
        // The size before push_back is the new row's position: 0 for the first, 1 for the second.
        // Stored positions stay right because rows are appended at the end or cleared all
        // together.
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

DeviceRowRef DeviceListModel::Row(int i) const {
    std::lock_guard l(mutex_);
    return rows_.at(std::size_t(i));
}

int DeviceListModel::IndexOf(const DeviceRow* row) const {
    std::lock_guard l(mutex_);
    const auto it = index_.find(row);
    return it == index_.end() ? -1 : it->second;
}

void DeviceListModel::SetSubItem(const DeviceRowRef& row, int index, const std::string& text) {
    AssertMainThread();
    if (index < 0 || std::size_t(index) >= row->subItems.size())
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    {
        std::lock_guard l(mutex_);
        row->subItems[std::size_t(index)] = text;
    }
    // A row already cleared from the table gives -1: its text is still updated, but no view is
    // told. IndexOf locks mutex_ itself, hence the closed block above.
    const int r = IndexOf(row.get());
    if (r >= 0) emit dataChanged(this->index(r, index + 1), this->index(r, index + 1));
}

QPointer<LogListModel> DeviceListModel::Bind(const DeviceRowRef& row, std::uint64_t contextId) {
    // The one writer that connection threads call (registration binds its row at once); the
    // mutex makes it safe.
    std::lock_guard l(mutex_);
    row->boundContext = contextId;
    return row->deviceLog;
}

// Counterpart of Bind. Both store their half and read the other's under one lock, so whichever
// runs second sees both: after an earlier Bind with context 7 this returns 7, and a later Bind
// gets the log back.
std::uint64_t DeviceListModel::AttachDeviceLog(const DeviceRowRef& row, LogListModel* deviceLog) {
    AssertMainThread();
    std::lock_guard l(mutex_);
    row->deviceLog = deviceLog;
    return row->boundContext;
}

std::uint64_t DeviceListModel::BoundContext(const DeviceRowRef& row) const {
    std::lock_guard l(mutex_);
    return row->boundContext;
}

DeviceRowRef DeviceListModel::FindFirstById(const std::string& text) const {
    std::lock_guard l(mutex_);
    for (const auto& r : rows_)
        if (!r->subItems.empty() && r->subItems[0] == text) return r;
    return nullptr;
}

DeviceRowRef DeviceListModel::FindBound(std::uint64_t contextId) const {
    // 0 stands for no context, so it must not match a row whose boundContext is 0.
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
    // The reference keeps the row alive after Row releases the lock. The texts are then read
    // unlocked, which relies on views asking on the main thread, where SetSubItem writes them.
    const DeviceRowRef row = Row(index.row());
    if (index.column() == 0) return QString::fromStdString(row->caption);
    const std::size_t sub = std::size_t(index.column() - 1);
    return sub < row->subItems.size() ? QString::fromStdString(row->subItems[sub]) : QVariant();
}

QVariant DeviceListModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < headers_.size())
        return headers_[section];
    return QAbstractTableModel::headerData(section, o, role);
}
