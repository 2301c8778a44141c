// Colours of the operator window. Every colour of the system is a 24-bit value in
// 0x00BBGGRR order; this is the one place that turns one into a Qt colour.
#pragma once

#include <QColor>
#include <QString>

#include "app/DeviceColors.h"
#include "protocol/LogTypes.h"

QColor ToQColor(TColor bgr);

namespace clr {
constexpr TColor LedGreen = 65408;      // 0x00FF80: the device window's LEDs, Series1
constexpr TColor ChartLine = 16744448;  // 0xFF8000: Series2
}  // namespace clr
