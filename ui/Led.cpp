/*
 * Draws a small lamp and reports left clicks on it. A setter ignores a value that is already set;
 * otherwise Changed asks for a repaint. paintEvent draws everything anew from the shape, style,
 * colour and state, in the order background, frame, lamp, with later parts covering earlier ones.
 * The helpers at the top translate edges with exclusive right and bottom into QPainter's
 * rectangles.
 */
#include "ui/Led.h"

#include <QFrame>
#include <QMouseEvent>
#include <QPainter>
#include <QtMath>

#include <algorithm>
#include <cmath>

#include "ui/Colors.h"

namespace {

// The drawing calls take rectangles as (left, top, right, bottom) with right and bottom
// exclusive and outline them with the pen; QPainter's outline of QRect(x, y, w, h) covers
// x .. x + w, so the width and height are one less.
QRect Box(int l, int t, int r, int b) {
    // Edges may come in either order. The mark of the unlit rectangle passes H - 2 as top and H -
    // 3 as bottom: at 16 pixels, 14 and 13 are swapped and give height 0, a single row at y = 13.
    if (l > r) std::swap(l, r);
    if (t > b) std::swap(t, b);
    return QRect(l, t, std::max(r - l - 1, 0), std::max(b - t - 1, 0));
}

void Rectangle(QPainter& p, int l, int t, int r, int b) {
    p.drawRect(Box(l, t, r, b));
}

void Ellipse(QPainter& p, int l, int t, int r, int b) {
    p.drawEllipse(Box(l, t, r, b));
}

void RoundRect(QPainter& p, int l, int t, int r, int b) {
    p.drawRoundedRect(Box(l, t, r, b), 2, 2);  // corners of a 4 x 4 ellipse
}

void Polygon(QPainter& p, std::initializer_list<QPoint> points) {
    p.drawPolygon(points.begin(), int(points.size()));
}

// Counter-clockwise from the ray through (x1, y1) to the ray through (x2, y2), on the
// ellipse that fits (l, t, r, b).
void Arc(QPainter& p, int l, int t, int r, int b, int x1, int y1, int x2, int y2) {
    const QRect box = Box(l, t, r, b);
    const QPointF c = QRectF(box).center();
    const auto angle = [&](int x, int y) {
        // y grows downwards on the screen, so it is negated to make angles grow counter-clockwise.
        return qRadiansToDegrees(std::atan2(-(y - c.y()), x - c.x()));
    };
    const double start = angle(x1, y1);
    // For the circle's mark at 16 pixels the centre is (8, 8): the rays through (8, 16) and (16,
    // 7) give -90 and about 7 degrees, a span of about 97. A span of 0 or less gets a full turn
    // added, so equal rays draw the whole ellipse.
    double span = angle(x2, y2) - start;
    while (span <= 0) span += 360;
    // drawArc counts in sixteenths of a degree: -90 becomes -1440.
    p.drawArc(box, int(std::lround(start * 16)), int(std::lround(span * 16)));
}

void Use(QPainter& p, const QColor& pen, const QColor& brush) {
    p.setPen(pen);
    p.setBrush(brush);
}

}  // namespace

TLed::TLed(QWidget* parent) : QWidget(parent) {
    // The painting mixes the width and height with fixed offsets such as 5 and 7, so the shapes
    // keep their proportions only near this size.
    setFixedSize(16, 16);
}

void TLed::Changed() {
    // Counts requests, not paintings: update() only schedules one, and Qt may merge several into a
    // single paint event.
    ++repaints_;
    update();
}

void TLed::SetActive(bool value) {
    if (value == FActive) return;
    FActive = value;
    Changed();
}

void TLed::SetColor(TColor value) {
    if (value == FColor) return;
    FColor = value;
    Changed();
}

void TLed::SetStyle(tLedStyle value) {
    if (value == FStyle) return;
    FStyle = value;
    Changed();
}

void TLed::SetShape(tLedShape value) {
    if (value == FShape) return;
    FShape = value;
    Changed();
}

void TLed::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
}

void TLed::mouseReleaseEvent(QMouseEvent* event) {
    // Qt sends the release to the widget that got the press, even with the pointer outside by
    // then, so the position decides whether it was a click.
    const bool click =
        pressed_ && event->button() == Qt::LeftButton && rect().contains(event->pos());
    // Cleared before the signal, so the press is already over for whatever a slot does.
    pressed_ = false;
    if (click) emit OnClick();
}

void TLed::paintEvent(QPaintEvent*) {
    const int W = width(), H = height();
    const QColor grey = ToQColor(clr::Grey), white = ToQColor(clr::White),
                 black = ToQColor(clr::Black), red = ToQColor(clr::Red), lamp = ToQColor(FColor);
    const QColor buttonFace = palette().color(QPalette::Button);
    const QWidget* parent = parentWidget();
    // On a QFrame the lamp takes the panel's own background colour and blends in; elsewhere, or
    // without a parent, it takes the button colour.
    const QColor background = parent && qobject_cast<const QFrame*>(parent)
                                  ? parent->palette().color(parent->backgroundRole())
                                  : buttonFace;
    QPainter p(this);
    // Without smoothing, the one-pixel lines cover whole pixels, as Box reckons.
    p.setRenderHint(QPainter::Antialiasing, false);

    // 1. Background; the brush keeps it for the frame.
    p.fillRect(0, 0, W, H, background);
    p.setBrush(background);
    // 2. Frame.
    if (FStyle != tLedStyle::lsClear) {
        p.setPen(grey);
        Rectangle(p, 0, 0, W, H);
        p.setPen(white);
        // White over the grey outline: top and left for raised, bottom and right for sunken.
        // Another style keeps the plain grey frame.
        if (FStyle == tLedStyle::lsRaised)
            p.drawPolyline(QPolygon({QPoint(0, H - 1), QPoint(0, 0), QPoint(W - 1, 0)}));
        else if (FStyle == tLedStyle::lsSunken)
            p.drawPolyline(QPolygon({QPoint(1, H - 1), QPoint(W - 1, H - 1), QPoint(W - 1, 1)}));
    }
    // 3. Lamp: shadow, body, highlight, and the mark of an unlit lamp.
    const bool triangle = FShape == tLedShape::shTriangle || FShape == tLedShape::shTriangleRight;
    const auto body = [&] {
        if (FActive)
            Use(p, black, lamp);
        else if (triangle)
            Use(p, grey, buttonFace);
        else
            Use(p, grey, grey);
    };
    const auto highlight = [&] {
        if (FActive)
            Use(p, white, white);
        else
            Use(p, buttonFace, buttonFace);
    };
    // At 16 pixels the marks are so thin that only the pen shows, so an unlit lamp still hints at
    // its own colour.
    const auto mark = [&] { Use(p, lamp, red); };
    switch (FShape) {
        case tLedShape::shCircle:
            // The shadow covers pixels 4 to 13 and the body over it 3 to 12, which leaves a grey
            // rim at the right and bottom.
            Use(p, grey, grey);
            Ellipse(p, 4, 4, W - 2, H - 2);
            body();
            Ellipse(p, 3, 3, W - 3, H - 3);
            highlight();
            Ellipse(p, 5, 5, 7, 7);
            if (!FActive) {
                mark();
                Arc(p, 5, 5, W - 4, H - 4, W / 2, H, W, H / 2 - 1);
            }
            break;
        case tLedShape::shRectangle:
        case tLedShape::shRoundRect: {
            const auto shape = FShape == tLedShape::shRectangle ? Rectangle : RoundRect;
            Use(p, grey, grey);
            shape(p, 4, 4, W - 2, H - 2);
            body();
            shape(p, 4, 4, W - 1, H - 1);
            highlight();
            if (FActive)
                Rectangle(p, 5, 5, W / 2, 6);
            else
                Rectangle(p, 5, 5, W - 2, 6);
            if (!FActive) {
                mark();
                Rectangle(p, 6, H - 2, W - 3, H - 3);
            }
            break;
        }
        case tLedShape::shTriangle:
            Use(p, grey, grey);
            Polygon(p, {{5, H}, {W / 2 + 3, 4}, {W, H}});
            body();
            Polygon(p, {{5, H - 2}, {W / 2 + 2, 3}, {W - 2, H - 2}});
            if (FActive) {
                Use(p, white, white);
                Rectangle(p, W / 2, H - 7, W / 2 + 2, H - 5);
            } else {
                mark();
                Rectangle(p, W / 2 + 1, H - 4, W / 2 + 3, H - 2);
            }
            break;
        case tLedShape::shTriangleRight:
            Use(p, grey, grey);
            Polygon(p, {{5, H}, {W, 4}, {W, H}});
            body();
            Polygon(p, {{5, H - 2}, {W - 2, 3}, {W - 2, H - 2}});
            if (FActive)
                Use(p, white, white);
            else
                mark();
            // One square for both states, white when lit and the mark when not; at 16 pixels it
            // covers 11 to 12 both ways.
            Rectangle(p, W - W / 3, H - H / 3, W - 3, H - 3);
            break;
    }
}
