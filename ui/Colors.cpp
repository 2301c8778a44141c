#include "ui/Colors.h"

QColor ToQColor(TColor bgr) {
    return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF));
}

TColor DeviceCellBackground(int row, int column, const QString& text) {
    enum { Connected = 5, Stav = 6, Info = 7, Address = 8 };
    switch (column) {
        case Connected:
            if (text != QLatin1String("0")) return clr::LightGreen;
            break;
        case Stav:
            if (text == QLatin1String("connected")) return clr::LightGreen;
            break;
        case Info:
            if (text.toUpper().contains(QLatin1String("DB ERR:"))) return clr::LightRed;
            break;
        case Address:
            if (text == QLatin1String("Vyvrhnul Exception")) return clr::LightRed;
            break;
        default:
            break;
    }
    return row % 2 == 0 ? clr::GreyBand : clr::White;
}
