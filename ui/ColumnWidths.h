// The operator's column widths of a list, kept in the settings file so that they outlive a
// restart: one key with a whole number of pixels per column, separated by commas
// ("DeviceColumns=110,80,20,..."), in the list's own column order.
#pragma once

#include <QObject>

#include <functional>
#include <string>

class QHeaderView;
class QTimer;

// The narrowest width a drag leaves (the header's minimum) and the widest one taken back
// from the file: anything outside is a hand edit gone wrong, not the operator's.
inline constexpr int kMinColumnWidth = 8;
inline constexpr int kMaxColumnWidth = 5000;

// Reads and writes one header's widths under [section] key of the settings file. A change
// is written a moment after the last one, so that a drag writes the file once, not once
// per pixel; a change still waiting is written by SaveIfPending (at the end).
class SavedColumnWidths : public QObject {
    Q_OBJECT
public:
    // A child of header, gone with it. problem: told a line for a stored value that is not
    // used, or for a write that failed.
    SavedColumnWidths(QHeaderView& header, std::string settingsPath, std::string section,
                      std::string key, std::function<void(const std::string&)> problem);

    // Gives the header the stored widths; false, with the header untouched, when there are
    // none or they do not fit its columns (then told to problem).
    bool Restore();
    // The operator changed a width: written once the changes stop.
    void Changed();
    // Writes a change that is still waiting.
    void SaveIfPending();

private:
    void Save();

    QHeaderView& header_;
    const std::string settingsPath_;
    const std::string section_;
    const std::string key_;
    const std::function<void(const std::string&)> problem_;
    QTimer* pending_;  // runs from a change until it is written
};
