#include "ui/Colors.h"

QColor ToQColor(TColor bgr) {
    return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF));
}

TColor DeviceCellBackground(int row, DeviceColumn column, const QString& text) {
    switch (column) {
        case DeviceColumn::Connected:
            if (text != QLatin1String("0")) return clr::LightGreen;
            break;
        case DeviceColumn::State:
            if (text == QLatin1String("connected")) return clr::LightGreen;
            break;
        case DeviceColumn::Info:
            if (text.toUpper().contains(QLatin1String("DB ERR:"))) return clr::LightRed;
            break;
        case DeviceColumn::Address:
            if (text == QLatin1String("Vyvrhnul Exception")) return clr::LightRed;
            break;
        default:
            break;
    }
    return row % 2 == 0 ? clr::GreyBand : clr::White;
}
