// Which device identifier is held by which connection, and the shared device log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/BufferedLogFile.h"

namespace net {
class Context;
}

struct TzrDevice {
    std::uint16_t ID = 0;
    const net::Context* Context = nullptr;
    const net::Context* ZalozniContext = nullptr;  // left empty
};

class TzrDeviceBox {
public:
    static constexpr std::size_t kLogBatch = 2000;  // the 2001st line writes the batch

    // AlogPath: a path whose folder holds "device_log.txt". Throws when the log can
    // neither be opened nor created.
    explicit TzrDeviceBox(const std::string& AlogPath);
    ~TzrDeviceBox();
    TzrDeviceBox(const TzrDeviceBox&) = delete;
    TzrDeviceBox& operator=(const TzrDeviceBox&) = delete;

    // Test and insertion as one step: of two connections announcing one identifier at the
    // same moment, exactly one wins. Identifier 0 and a missing context are refused.
    bool AddDevice(std::uint16_t AID, const net::Context* AContext);
    // Releases the identifier only through the connection that holds it.
    void DeleteDevice(std::uint16_t AID, const net::Context* AContext);
    bool AddLog(const std::string& Amsg);
    void SaveLogToFile();
    // Writes the buffered lines and opens the log afresh under its name (after a rotation).
    void ReopenLog();
    // Lines that could not be written to the device log.
    std::uint64_t WriteFailures() const;

    bool Enable() const;
    void SetEnable(bool value);
    std::string LogPath() const;
    void SetLogPath(const std::string& value);
    std::vector<std::string> RegisteredIds() const;
    // Where the device log reports that it stopped or started being written again; the
    // handler runs under the registry's mutex and must take no lock of this registry.
    void SetOnLogTrouble(std::function<void(const std::string&)> handler);

private:
    // Guards the registrations (the three lists), the log buffer and file, its failure count
    // and FEnable.
    mutable std::mutex FMutex;
    std::vector<std::unique_ptr<TzrDevice>> FlstDevice;
    std::vector<const net::Context*> FlstContexts;
    std::vector<std::string> FListOfPeriphralID;
    std::string FlogPath;
    std::unique_ptr<BufferedLogFile> log_;
    bool FEnable = false;
    std::uint64_t FWriteFailures = 0;
};

// The folder part of a path, with its trailing separator ("" for a bare name).
std::string FolderOf(const std::string& path);
