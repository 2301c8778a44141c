// TLed: a small self-painted lamp, lit or unlit, of a chosen colour, shape and frame. The
// main window's server indicator is one; the device window uses two as switches.
#pragma once

#include <QWidget>

#include "protocol/LogTypes.h"

enum class tLedStyle { lsClear, lsFlat, lsRaised, lsSunken };
enum class tLedShape { shCircle, shRectangle, shRoundRect, shTriangle, shTriangleRight };

class TLed : public QWidget {
    Q_OBJECT
public:
    explicit TLed(QWidget* parent = nullptr);

    bool Active() const { return FActive; }
    TColor Color() const { return FColor; }
    tLedStyle Style() const { return FStyle; }
    tLedShape Shape() const { return FShape; }
    // Each writer repaints only when the value changes.
    void SetActive(bool value);
    void SetColor(TColor value);
    void SetStyle(tLedStyle value);
    void SetShape(tLedShape value);

    // How many repaints the writers have asked for.
    int RepaintRequests() const { return repaints_; }

    QSize sizeHint() const override { return {16, 16}; }

signals:
    void OnClick();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void Changed();

    bool FActive = false;
    TColor FColor = 255;
    tLedStyle FStyle = tLedStyle::lsClear;
    tLedShape FShape = tLedShape::shCircle;
    int repaints_ = 0;
    bool pressed_ = false;
};
