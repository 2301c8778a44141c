// Colours of the operator window. Every colour of the system is a 24-bit value in
// 0x00BBGGRR order; this is the one place that turns one into a Qt colour.
#pragma once

#include <QColor>
#include <QString>

#include "app/DeviceColumn.h"
#include "protocol/LogTypes.h"

QColor ToQColor(TColor bgr);

namespace clr {
constexpr TColor White = 0xFFFFFF;
constexpr TColor Black = 0x000000;
constexpr TColor GreyBand = 15395562;   // 0xEAEAEA: even rows of the device list
constexpr TColor LightGreen = 9109445;  // 0x8AFFC5: a connected device
constexpr TColor LightRed = 6711039;    // 0x6666FF: a database error or an exception
constexpr TColor LedGreen = 65408;      // 0x00FF80: the device window's LEDs, Series1
constexpr TColor ChartLine = 16744448;  // 0xFF8000: Series2
}  // namespace clr

// The background of one cell of the device list. The columns that have rules are
// "Connected", "Stav", "Info" and "IP :  Port". Even rows lie on the grey band, odd rows on
// white.
TColor DeviceCellBackground(int row, DeviceColumn column, const QString& text);
