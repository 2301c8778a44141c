// A server on a loopback port in a scratch folder, with its log lines captured.
#pragma once

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/BufferedLogFile.h"
#include "server/tests/TestTerminal.h"
#include "server/zrTCPServer.h"
#include "tests/support/ScratchFolder.h"

namespace testsupport {

// Runs the main thread's event loop until cond holds or timeoutMs passes.
template <class F>
bool PumpUntil(F&& cond, int timeoutMs = 5000) {
    // A steady clock keeps the deadline unaffected by changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        // Events are handled before each check because a condition may depend on work done in the
        // main thread; a plain sleep would leave that work waiting.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last pass counts what arrived during the final sleep, and it gives cond one check even
    // when timeoutMs is 0.
    QCoreApplication::processEvents();
    return cond();
}

// Binary mode keeps the "\r\n" endings that Lines splits on. A file that cannot be opened reads as
// an empty string.
inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Counts finished lines only: a tail without "\r\n" is dropped, so "a\r\nb" gives just "a".
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i; (i = text.find("\r\n", start)) != std::string::npos; start = i + 2)
        out.push_back(text.substr(start, i - start));
    return out;
}

struct LogEntry {
    std::string text;
    TColor color;
};

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override { MakeServer(); }
    void TearDown() override { server.reset(); }
    void MakeServer() {
        server = std::make_unique<TzrTCPServer>(folder.string() + "/");
        server->AttachDatabase = false;  // no database here: never reach out for one
        // Port 0 lets the system pick a free port, so Start has to read the real one from
        // BoundPorts.
        server->Bindings().assign(1, net::Binding{"127.0.0.1", 0});
        // Connection threads can log too, so the callback takes logMutex.
        server->OnLog = [this](void*, const std::string& t, std::uint32_t c) {
            std::lock_guard l(logMutex);
            log.push_back({t, c});
        };
    }
    std::uint16_t Start() {
        server->SetActive(true);
        return server->BoundPorts().at(0);
    }
    // Returns a copy, so callers can search it without the lock. The mutex is not recursive:
    // calling this or LogHas while holding logMutex would deadlock.
    std::vector<std::string> LogTexts() {
        std::lock_guard l(logMutex);
        std::vector<std::string> out;
        for (auto& e : log) out.push_back(e.text);
        return out;
    }
    bool LogHas(const std::string& text) {
        auto t = LogTexts();
        return std::find(t.begin(), t.end(), text) != t.end();
    }
    // Destroys the server so that its buffered log lines reach the files.
    std::string ServerLogAfterStop() {
        server.reset();
        return ReadFile(folder.string() + "/server_log.txt");
    }
    std::string DeviceLogAfterStop() {
        server.reset();
        return ReadFile(folder.string() + "/device_log.txt");
    }

    ScratchFolder scratch;
    const std::filesystem::path& folder = scratch.Path();
    // The server is declared before logMutex and log, so member destruction alone would end those
    // first while OnLog still uses them. TearDown therefore resets the server beforehand.
    std::unique_ptr<TzrTCPServer> server;
    std::mutex logMutex;
    std::vector<LogEntry> log;
};

}  // namespace testsupport
