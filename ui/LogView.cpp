/*
 * Draws log lines in the colour their model gives and keeps the newest one in view. The view
 * installs the delegate, which paints the text that ShownText has escaped, and rowsInserted from
 * the model leads to SelectLast. The sizing and stacking helpers serve the windows that hold such
 * lists.
 */
#include "ui/LogView.h"

#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

#include "common/Utf8.h"
#include "ui/Colors.h"

QString ShownText(const QVariant& value) {
    return QString::fromStdString(utf8::EscapeControls(value.toString().toStdString()));
}

int ScaledToFont(int designed, const QFont& font) {
    // A line of Tahoma 8 point is 13 pixels high.
    const int height = QFontMetrics(font).height();
    // Heights up to 13 leave the size alone, so a small font shrinks nothing; beyond that it grows
    // in proportion. With a font height of 20, a designed 16 becomes 16 * 20 / 13 = 24.6, rounded
    // to 25.
    return height <= 13 ? designed : int(std::lround(designed * height / 13.0));
}

void StackPanelOverList(QWidget* parent, QWidget* top, QWidget* rest) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(top);
    layout->addWidget(rest, 1);
}

void LogLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    const QRect r = option.rect;
    painter->save();
    painter->fillRect(r, option.palette.color(QPalette::Base));
    painter->setPen(ToQColor(TColor(index.data(Qt::UserRole).toUInt())));
    painter->setFont(option.font);
    painter->drawText(r.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                      displayText(index.data(Qt::DisplayRole), option.locale));
    painter->restore();
}

QString LogLineDelegate::displayText(const QVariant& value, const QLocale&) const {
    return ShownText(value);
}

QSize LogLineDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    const QSize hint = QStyledItemDelegate::sizeHint(option, index);
    return {hint.width(), std::max(height_, QFontMetrics(option.font).height())};
}

LogListView::LogListView(int lineHeight, QWidget* parent) : QListView(parent) {
    setItemDelegate(new LogLineDelegate(lineHeight, this));
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void LogListView::setModel(QAbstractItemModel* model) {
    // Without this, a replaced model that lives on would still trigger SelectLast.
    if (this->model()) disconnect(this->model(), nullptr, this, nullptr);
    QListView::setModel(model);
    // Queued, so the selection moves once control is back in the event loop and not in the middle
    // of the model's insertion.
    if (model)
        connect(model, &QAbstractItemModel::rowsInserted, this, &LogListView::SelectLast,
                Qt::QueuedConnection);
}

void LogListView::SelectLast() {
    const int n = model() ? model()->rowCount() : 0;
    if (n == 0) return;
    const QModelIndex last = model()->index(n - 1, 0);
    setCurrentIndex(last);
    scrollTo(last);
}
