/*
 * Unpacks 0x00BBGGRR by shifting: 0x00FF80 gives red 128, green 255, blue 0.
 */
#include "ui/Colors.h"

QColor ToQColor(TColor bgr) {
    return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF));
}
