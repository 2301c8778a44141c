#include "FirebirdEnv.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemRoot = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
constexpr const char* kConfName = "firebird.conf";
// The engine refuses to load the character set module through a symbolic link, so the overlay
// holds a real intl folder with a hard link (or a copy) of it.
constexpr const char* kIntlFolder = "intl";
constexpr const char* kIntlModule = "libfbintl.so";
constexpr const char* kConfText =
    "# Shared embedded access: the program, isql-fb and other tools may open one database\n"
    "# file at the same time.\n"
    "ServerMode = SuperClassic\n";

bool IsValidRoot(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return false;
    // The engine plugin and the message file must resolve, or attaching fails obscurely.
    if (!fs::exists(root / "plugins" / "libEngine12.so", ec)) return false;
    if (!fs::exists(root / "firebird.msg", ec)) return false;
    // After a package upgrade the linked or copied module is stale.
    const fs::path module = root / kIntlFolder / kIntlModule;
    const fs::path systemModule = fs::path(kSystemRoot) / kIntlFolder / kIntlModule;
    if (fs::is_symlink(root / kIntlFolder, ec) || fs::is_symlink(module, ec) ||
        !fs::is_regular_file(module, ec)) {
        return false;
    }
    if (fs::file_size(module, ec) != fs::file_size(systemModule, ec) || ec) return false;
    if (fs::last_write_time(module, ec) != fs::last_write_time(systemModule, ec) || ec) {
        return false;
    }
    std::ifstream conf(root / kConfName);
    std::stringstream text;
    text << conf.rdbuf();
    return text.str() == kConfText;
}

void LinkIntlFolder(const fs::path& system, const fs::path& overlay) {
    fs::create_directory(overlay);
    for (const auto& entry : fs::directory_iterator(system)) {
        const fs::path target = overlay / entry.path().filename();
        if (entry.path().filename() != kIntlModule) {
            fs::create_symlink(entry.path(), target);
            continue;
        }
        std::error_code ec;
        fs::create_hard_link(entry.path(), target, ec);
        if (ec) {
            fs::copy_file(entry.path(), target);
            fs::last_write_time(target, fs::last_write_time(entry.path()));
        }
    }
}

// Builds a complete root in a private folder so that no process ever sees a half-made one.
fs::path BuildRootInTempFolder(const fs::path& root) {
    std::string pattern = root.string() + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        throw std::system_error(errno, std::generic_category(), "Cannot create Firebird root");
    }
    const fs::path temp(buffer.data());
    fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (const auto& entry : fs::directory_iterator(kSystemRoot)) {
        const fs::path name = entry.path().filename();
        if (name == kConfName) continue;
        if (name == kIntlFolder) {
            LinkIntlFolder(entry.path(), temp / name);
        } else {
            fs::create_symlink(entry.path(), temp / name);
        }
    }
    std::ofstream conf(temp / kConfName);
    conf << kConfText;
    conf.close();
    if (!conf) throw std::runtime_error("Cannot write " + (temp / kConfName).string());
    return temp;
}

void InstallRoot(const fs::path& root) {
    const fs::path temp = BuildRootInTempFolder(root);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::rename(temp.c_str(), root.c_str()) == 0) return;
        const int err = errno;
        if (err != ENOTEMPTY && err != EEXIST) {
            fs::remove_all(temp);
            throw std::system_error(err, std::generic_category(), "Cannot install Firebird root");
        }
        // Another process got there first; use its root when it is sound.
        if (IsValidRoot(root)) {
            fs::remove_all(temp);
            return;
        }
        // A broken leftover: move it out of the way atomically, then try again.
        const fs::path aside =
            root.string() + ".stale." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        std::error_code ec;
        fs::rename(root, aside, ec);
        if (!ec) fs::remove_all(aside, ec);
    }
    fs::remove_all(temp);
    if (!IsValidRoot(root))
        throw std::runtime_error("Cannot install Firebird root " + root.string());
}

}  // namespace

std::string PrepareFirebirdEnvironment() {
    if (const char* current = std::getenv("FIREBIRD"); current && *current) return current;
    const fs::path root(kFirebirdOverlayRoot);
    if (!IsValidRoot(root)) InstallRoot(root);
    ::setenv("FIREBIRD", root.c_str(), 1);
    return root.string();
}
