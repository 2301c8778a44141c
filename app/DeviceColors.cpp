/*
 * Derives a cell's background from its column and text, with the row's stripe as the fallback when
 * no text rule applies.
 */
#include "app/DeviceColors.h"

#include <algorithm>
#include <cstdio>

std::optional<TColor> DeviceCellMark(DeviceColumn column, const std::string& text) {
    switch (column) {
        case DeviceColumn::Connected:
            if (text != "0") return clr::LightGreen;
            break;
        case DeviceColumn::State:
            if (text == "connected") return clr::LightGreen;
            break;
        case DeviceColumn::Info:
            // The search runs on upper-cased text, so the mark may stand anywhere in it and in any
            // letter case.
            if (UpperAscii(text).find("DB ERR:") != std::string::npos) return clr::LightRed;
            break;
        case DeviceColumn::Address:
            if (text == "Vyvrhnul Exception") return clr::LightRed;
            break;
        default:
            break;
    }
    return std::nullopt;
}

TColor DeviceRowBand(int row) {
    return row % 2 == 0 ? clr::GreyBand : clr::White;
}

TColor DeviceCellBackground(int row, DeviceColumn column, const std::string& text) {
    return DeviceCellMark(column, text).value_or(DeviceRowBand(row));
}

std::string CssColor(TColor bgr) {
    char text[8];
    // Red sits in the lowest byte and is printed first: 0x8AFFC5 becomes "#c5ff8a".
    std::snprintf(text, sizeof text, "#%02x%02x%02x", unsigned(bgr & 0xFF),
                  unsigned((bgr >> 8) & 0xFF), unsigned((bgr >> 16) & 0xFF));
    return text;
}
