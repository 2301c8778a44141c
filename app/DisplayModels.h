// What the operator sees, as item models: the colour-coded log lists and the device list.
// The window shows them through views; the headless program and the tests read them
// directly. Models are changed on the main thread only.
#pragma once

#include <QAbstractListModel>
#include <QAbstractTableModel>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/DeviceColumn.h"
#include "protocol/LogTypes.h"
#include "server/MainThreadPost.h"

// A list of lines, each with a colour (0x00BBGGRR, the Qt::UserRole value) and an object
// (a connection number, Qt::UserRole + 1), as the log lists and the list of connections
// without a device row need.
class LogListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit LogListModel(QObject* parent = nullptr);
    struct Line {
        std::string text;
        TColor color;
        std::uint64_t object = 0;
    };
    void Append(const std::string& text, TColor color, std::uint64_t object = 0);
    void Clear();
    int FindByObject(std::uint64_t object) const;  // -1 when absent
    void SetText(int i, const std::string& text);
    void RemoveAt(int i);
    int Count() const { return int(lines_.size()); }
    const Line& At(int i) const { return lines_.at(std::size_t(i)); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

signals:
    void LineAppended(const QString& text, quint32 color);

private:
    std::vector<Line> lines_;
};

// A label's text (the connection count).
class LabelModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const QString& Text() const { return text_; }
    void SetText(const QString& t);
signals:
    void TextChanged(const QString& text);

private:
    QString text_;
};

// The load chart: a point series and a line series over a time axis with manual limits.
// x values are milliseconds since the epoch.
class ChartModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    struct Point {
        double x, y;
    };
    const std::vector<Point>& Series(int i) const { return series_[std::size_t(i)]; }
    void ClearSeries(int i);
    void AddPoint(int i, double x, double y);
    double AxisMin() const { return min_; }
    double AxisMax() const { return max_; }
    void SetAxis(double min, double max);
signals:
    void Changed();

private:
    std::vector<Point> series_[2];
    double min_ = 0, max_ = 0;
};

class DeviceListModel;

// One row of the device list. Besides its texts, the row refers to the bound connection
// and to the device window's log.
struct DeviceRow {
    // The sub-items fill the columns after the alias, in order; a row loaded in part has
    // fewer columns, fixed here.
    DeviceRow(DeviceListModel* owner, std::string caption,
              const std::vector<std::string>& subItems);
    bool Has(DeviceColumn c) const { return int(c) >= 0 && int(c) < columns; }
    // The column's text; empty for a column the row does not have.
    const std::string& Text(DeviceColumn c) const;
    std::string& Field(DeviceColumn c);  // any column, had or not

    QPointer<DeviceListModel> model;  // nullptr once the list dropped or lost the row
    std::string caption;              // the alias
    std::string id, connect, outOfService, type, connected, state, info, address;
    const int columns;               // how many it has, never changed after creation
    std::uint64_t boundContext = 0;  // connection number; 0: none bound
    // "BT" went out to the bound connection and no "BF" since; the next connection of the
    // device starts unblocked as far as the server knows.
    bool blocked = false;
    QPointer<LogListModel> deviceLog;  // the device window's log list, once opened
    QPointer<QObject> deviceWindow;    // the device window itself (main thread only)
};
using DeviceRowRef = std::shared_ptr<DeviceRow>;

class DeviceListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit DeviceListModel(QStringList headers, QObject* parent = nullptr);
    static QStringList DefaultHeaders();

    int ColumnCount() const { return int(headers_.size()); }
    void ClearRows();
    DeviceRowRef AddRow(std::string caption, const std::vector<std::string>& subItems);
    int RowCount() const;
    DeviceRowRef Row(int i) const;
    // Writes one column and tells the views. A column the row does not have throws
    // std::out_of_range.
    void SetText(const DeviceRowRef& row, DeviceColumn column, const std::string& text);
    // The row's device window log list (null when none is open). Safe from any thread.
    QPointer<LogListModel> DeviceLog(const DeviceRowRef& row) const;
    // Binds the row to a connection (0 unbinds it). A new connection ends the block mark.
    // Safe from any thread.
    void Bind(const DeviceRowRef& row, std::uint64_t contextId);
    // Notes a command sent to the row's connection contextId: "BT" marks the row blocked,
    // "BF" unblocks it, unless the row is bound to another connection by now. Main thread.
    void NoteCommandSent(const DeviceRowRef& row, std::uint64_t contextId, const std::string& cmd);
    // Whether the server blocked the device (see DeviceRow::blocked). Safe from any thread.
    bool Blocked(const DeviceRowRef& row) const;
    // Attaches the device window's log list to the row. Main thread.
    void AttachDeviceLog(const DeviceRowRef& row, LogListModel* deviceLog);
    // The row's bound connection (0: none). Safe from any thread.
    std::uint64_t BoundContext(const DeviceRowRef& row) const;
    // The first row whose Id column reads text. Safe from any thread.
    DeviceRowRef FindFirstById(const std::string& text) const;
    // The row bound to a connection (main thread).
    DeviceRowRef FindBound(std::uint64_t contextId) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

private:
    int IndexOf(const DeviceRow* row) const;

    const QStringList headers_;
    // Guards the row vector, each row's texts, its bound connection, its block mark and its
    // device window's log list, which other threads may look up. Connection threads write
    // only the binding (and so end a block mark); everything else is written by the main
    // thread.
    mutable std::mutex mutex_;
    std::vector<DeviceRowRef> rows_;
    std::unordered_map<const DeviceRow*, int> index_;
};
