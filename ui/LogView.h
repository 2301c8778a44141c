// The owner-drawn log lists: each line in its own colour, 2 pixels from the left, on the
// list's own background with no selection highlight, and the newest line selected and
// scrolled into view.
#pragma once

#include <QListView>
#include <QStyledItemDelegate>

// The text a list shows for a cell or line: escaped like a log file's line, so that text
// from outside can neither split, reorder nor restyle what the operator reads.
QString ShownText(const QVariant& value);

class LogLineDelegate : public QStyledItemDelegate {
public:
    LogLineDelegate(int lineHeight, QObject* parent)
        : QStyledItemDelegate(parent), height_(lineHeight) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QString displayText(const QVariant& value, const QLocale& locale) const override;

private:
    const int height_;
};

// A list view for a log list model (colour in Qt::UserRole). lineHeight is the designed
// height, grown with the font when that is taller.
class LogListView : public QListView {
    Q_OBJECT
public:
    LogListView(int lineHeight, QWidget* parent);
    void setModel(QAbstractItemModel* model) override;

private:
    void SelectLast();
};

// Lays top (a panel of fixed height) over rest, which takes the remaining height of parent.
void StackPanelOverList(QWidget* parent, QWidget* top, QWidget* rest);

// The designed pixel size for the designed 8-point font, grown in proportion when the
// window's font is larger (a larger system font or a high-DPI setting).
int ScaledToFont(int designed, const QFont& font);
