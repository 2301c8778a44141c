// The device list's colours and the one rule that picks a cell's background: the window
// paints with it and the web console shows what it answers.
#pragma once

#include <optional>
#include <string>

#include "app/DeviceColumn.h"
#include "protocol/LogTypes.h"

namespace clr {
constexpr TColor White = 0xFFFFFF;
constexpr TColor Black = 0x000000;
constexpr TColor GreyBand = 15395562;   // 0xEAEAEA: even rows of the device list
constexpr TColor LightGreen = 9109445;  // 0x8AFFC5: a connected device
constexpr TColor LightRed = 6711039;    // 0x6666FF: a database error or an exception
}  // namespace clr

// The colour a cell's text earns in the columns that have rules ("Connected", "Stav",
// "Info" and "IP :  Port"); none for any other cell.
std::optional<TColor> DeviceCellMark(DeviceColumn column, const std::string& text);
// The band under a row: even rows on grey, odd rows on white.
TColor DeviceRowBand(int row);
// The background of one cell: its mark, else its row's band.
TColor DeviceCellBackground(int row, DeviceColumn column, const std::string& text);
// "#RRGGBB" of a colour, as style sheets write it.
std::string CssColor(TColor bgr);
