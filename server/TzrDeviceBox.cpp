/*
 * Keeps a registry of device identifiers beside a buffered log, both under one mutex that every
 * public method takes for its whole body. A registration adds one entry to each of three lists,
 * and a release finds its entry by connection. Log lines go to the buffered file only while the
 * box is enabled.
 */
#include "server/TzrDeviceBox.h"

#include <algorithm>

// "/var/log/x.txt" has its last slash at 8, so the first 9 characters, "/var/log/", come back.
std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// FlogPath is declared before log_ and so is already set when log_ is built from it.
TzrDeviceBox::TzrDeviceBox(const std::string& AlogPath)
    : FlogPath(FolderOf(AlogPath)),
      log_(std::make_unique<BufferedLogFile>(FlogPath, "device_log.txt", kLogBatch, 3000)),
      FEnable(true) {}

TzrDeviceBox::~TzrDeviceBox() {
    std::lock_guard l(FMutex);
    FEnable = false;  // lines that come during destruction are refused
    log_->Flush();
}

bool TzrDeviceBox::AddDevice(std::uint16_t AID, const net::Context* AContext) {
    std::lock_guard l(FMutex);
    if (AID == 0 || !AContext) return false;
    const std::string text = std::to_string(AID);
    if (std::find(FListOfPeriphralID.begin(), FListOfPeriphralID.end(), text) !=
        FListOfPeriphralID.end())
        return false;
    FListOfPeriphralID.push_back(text);
    auto device = std::make_unique<TzrDevice>();
    device->ID = AID;
    device->Context = AContext;
    FlstDevice.push_back(std::move(device));
    // Pushed in step with FlstDevice: DeleteDevice uses one index for both lists.
    FlstContexts.push_back(AContext);
    return true;
}

void TzrDeviceBox::DeleteDevice(std::uint16_t AID, const net::Context* AContext) {
    std::lock_guard l(FMutex);
    const auto it = std::find(FlstContexts.begin(), FlstContexts.end(), AContext);
    if (it == FlstContexts.end()) return;
    // Taken before either erase; erasing from FlstDevice leaves the iterator into FlstContexts
    // valid.
    const auto i = it - FlstContexts.begin();
    FlstDevice.erase(FlstDevice.begin() + i);
    FlstContexts.erase(it);
    const auto id =
        std::find(FListOfPeriphralID.begin(), FListOfPeriphralID.end(), std::to_string(AID));
    if (id != FListOfPeriphralID.end()) FListOfPeriphralID.erase(id);
}

bool TzrDeviceBox::AddLog(const std::string& Amsg) {
    std::lock_guard l(FMutex);
    if (!FEnable) return false;
    try {
        if (log_->Add(Amsg)) return true;
    } catch (const std::exception&) {
    }
    // Reached when Add returns false or throws, so a failed write never throws into the caller;
    // lines refused while disabled are not counted.
    ++FWriteFailures;
    return false;
}

void TzrDeviceBox::ReopenLog() {
    std::lock_guard l(FMutex);
    log_->Flush();
    log_->Reopen(FlogPath);
}

std::uint64_t TzrDeviceBox::WriteFailures() const {
    std::lock_guard l(FMutex);
    return FWriteFailures;
}

void TzrDeviceBox::SaveLogToFile() {
    std::lock_guard l(FMutex);
    log_->Flush();
}

// The answer can be outdated once the lock is released, so AddLog tests the flag again.
bool TzrDeviceBox::Enable() const {
    std::lock_guard l(FMutex);
    return FEnable;
}

void TzrDeviceBox::SetEnable(bool value) {
    std::lock_guard l(FMutex);
    FEnable = value;
}

std::string TzrDeviceBox::LogPath() const {
    std::lock_guard l(FMutex);
    return FlogPath;
}

// The last part is dropped unless a slash ends it: "/var/log" gives "/var/".
void TzrDeviceBox::SetLogPath(const std::string& value) {
    std::lock_guard l(FMutex);
    FlogPath = FolderOf(value);
    log_->Reopen(FlogPath);
}

// Returns a copy, which stays usable while other threads register.
std::vector<std::string> TzrDeviceBox::RegisteredIds() const {
    std::lock_guard l(FMutex);
    return FListOfPeriphralID;
}

void TzrDeviceBox::SetOnLogTrouble(std::function<void(const std::string&)> handler) {
    std::lock_guard l(FMutex);
    log_->OnTrouble = std::move(handler);
}
