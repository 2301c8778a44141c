/*
 * Provides the folder that the FIREBIRD variable points the database library to: an overlay of
 * links to the installed Firebird root with a firebird.conf of its own for the chosen mode.
 * PrepareFirebirdEnvironment picks the path, has EnsureFirebirdRoot check or build the overlay,
 * and then sets the variable. A new overlay is completed under a temporary name and renamed into
 * place, so processes starting together can share one path. An existing overlay is used again only
 * while its links, character set module and configuration still match.
 */
#include "database/FirebirdEnv.h"

#include <dlfcn.h>
#include <firebird/Interface.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfName = "firebird.conf";
// The engine refuses to load the character set module through a symbolic link, so the overlay
// holds a real intl folder with a hard link (or a copy) of it.
constexpr const char* kIntlFolder = "intl";
constexpr const char* kIntlModule = "libfbintl.so";
constexpr const char* kProvidersText =
    "# A local file is opened by the engine itself; without the loopback provider a file that\n"
    "# cannot be opened fails at once instead of being tried again through a local server.\n"
    "Providers = Remote, Engine12\n";

// IsValidRoot compares the file with this text byte for byte, so a change to the wording here
// makes existing roots count as outdated and be rebuilt.
std::string ConfText(EmbeddedMode mode) {
    if (mode == EmbeddedMode::Super)
        return std::string(
                   "# One engine for the program's attachments, with one page cache; the database\n"
                   "# file is the program's alone while it runs.\n"
                   "ServerMode = Super\n") +
               kProvidersText;
    return std::string(
               "# Shared embedded access: the program, isql-fb and other tools may open one "
               "database\n"
               "# file at the same time.\n"
               "ServerMode = SuperClassic\n") +
           kProvidersText;
}

// Uses the error_code overloads throughout, so a missing or unreadable entry makes the root
// invalid instead of throwing. fs::exists follows links, so a link whose target is gone counts as
// missing.
bool IsValidRoot(const fs::path& root, EmbeddedMode mode) {
    const fs::path systemRoot = SystemFirebirdRoot();
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return false;
    // The engine plugin and the message file must resolve, or attaching fails obscurely.
    if (!fs::exists(root / "plugins" / "libEngine12.so", ec)) return false;
    if (!fs::exists(root / "firebird.msg", ec)) return false;
    // After a package upgrade the linked or copied module is stale.
    const fs::path module = root / kIntlFolder / kIntlModule;
    const fs::path systemModule = systemRoot / kIntlFolder / kIntlModule;
    if (fs::is_symlink(root / kIntlFolder, ec) || fs::is_symlink(module, ec) ||
        !fs::is_regular_file(module, ec)) {
        return false;
    }
    // The second call overwrites ec, yet a failure of the first is still noticed: it returns the
    // largest uintmax_t, which differs from a real size. If both fail the values are equal, and ec
    // decides. The write times below work the same way, with the smallest time as the error value.
    if (fs::file_size(module, ec) != fs::file_size(systemModule, ec) || ec) return false;
    if (fs::last_write_time(module, ec) != fs::last_write_time(systemModule, ec) || ec) {
        return false;
    }
    std::ifstream conf(root / kConfName);
    std::stringstream text;
    text << conf.rdbuf();
    return text.str() == ConfText(mode);
}

// Only the module itself has to be a real file; its neighbours in the folder can stay symbolic
// links.
void LinkIntlFolder(const fs::path& system, const fs::path& overlay) {
    fs::create_directory(overlay);
    for (const auto& entry : fs::directory_iterator(system)) {
        const fs::path target = overlay / entry.path().filename();
        if (entry.path().filename() != kIntlModule) {
            fs::create_symlink(entry.path(), target);
            continue;
        }
        std::error_code ec;
        // A hard link fails, for one, when the overlay lies on another file system than the
        // installation; the copy is for that case.
        fs::create_hard_link(entry.path(), target, ec);
        if (ec) {
            fs::copy_file(entry.path(), target);
            // A copy gets a new write time, which IsValidRoot would take for a stale module, so
            // that the root would be rebuilt at every start.
            fs::last_write_time(target, fs::last_write_time(entry.path()));
        }
    }
}

// Builds a complete root in a private folder so that no process ever sees a half-made one.
fs::path BuildRootInTempFolder(const fs::path& root, EmbeddedMode mode) {
    // The temporary folder lies beside the root and thus on the same file system, which the rename
    // in InstallRoot needs. mkdtemp writes the final name into its argument, hence the mutable,
    // zero-terminated buffer.
    std::string pattern = root.string() + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        throw std::system_error(errno, std::generic_category(), "Cannot create Firebird root");
    }
    const fs::path temp(buffer.data());
    // mkdtemp creates the folder with mode 0700; this widens it to 0755, still writable by its
    // owner alone.
    fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (const auto& entry : fs::directory_iterator(SystemFirebirdRoot())) {
        const fs::path name = entry.path().filename();
        // The system's configuration is not linked, as the overlay writes its own under that name
        // below.
        if (name == kConfName) continue;
        if (name == kIntlFolder) {
            LinkIntlFolder(entry.path(), temp / name);
        } else {
            fs::create_symlink(entry.path(), temp / name);
        }
    }
    std::ofstream conf(temp / kConfName);
    conf << ConfText(mode);
    // Closing flushes the buffer, so a full disk shows in the stream state before the folder is
    // handed on.
    conf.close();
    if (!conf) throw std::runtime_error("Cannot write " + (temp / kConfName).string());
    return temp;
}

void InstallRoot(const fs::path& root, EmbeddedMode mode) {
    const fs::path temp = BuildRootInTempFolder(root, mode);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // rename replaces a missing or an empty folder in one step, but fails with ENOTEMPTY or
        // EEXIST when the target has entries. Any other error would not pass with another try and
        // is thrown.
        if (::rename(temp.c_str(), root.c_str()) == 0) return;
        // Saved at once, because remove_all may change errno.
        const int err = errno;
        if (err != ENOTEMPTY && err != EEXIST) {
            fs::remove_all(temp);
            throw std::system_error(err, std::generic_category(), "Cannot install Firebird root");
        }
        // Another process got there first; use its root when it is sound.
        if (IsValidRoot(root, mode)) {
            fs::remove_all(temp);
            return;
        }
        // A broken leftover: move it out of the way atomically, then try again.
        const fs::path aside =
            root.string() + ".stale." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        std::error_code ec;
        // The pid and the attempt keep the names of several processes and rounds apart, as in
        // "root.stale.4711.0". A failure is ignored: another process may have moved the leftover
        // already, and the next round finds out.
        fs::rename(root, aside, ec);
        if (!ec) fs::remove_all(aside, ec);
    }
    fs::remove_all(temp);
    // With the attempts used up, a sound root that another process has installed meanwhile is
    // still accepted.
    if (!IsValidRoot(root, mode))
        throw std::runtime_error("Cannot install Firebird root " + root.string());
}

bool HasEngine(const fs::path& root) {
    std::error_code ec;
    return fs::exists(root / "plugins" / "libEngine12.so", ec);
}

}  // namespace

// Ignores the case of ASCII letters only, whatever the locale. Surrounding blanks are not removed,
// so " super" gives nullopt.
std::optional<EmbeddedMode> ParseEmbeddedMode(const std::string& text) {
    std::string lower;
    for (const char c : text) lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "superclassic") return EmbeddedMode::SuperClassic;
    if (lower == "super") return EmbeddedMode::Super;
    return std::nullopt;
}

const char* EmbeddedModeName(EmbeddedMode mode) {
    return mode == EmbeddedMode::Super ? "Super" : "SuperClassic";
}

fs::path SystemFirebirdRoot() {
    // The client library's packages put the root in "firebird/<version>" beside it.
    Dl_info info{};
    // Asks the dynamic loader which file holds the client library's entry point. The path is made
    // canonical first, since the library is often reached through a symbolic link in another
    // folder. For /usr/lib/libfbclient.so the folders tried are /usr/lib/firebird/3.0 and then
    // /usr/lib/firebird/3; the first with an engine plugin wins.
    if (::dladdr(reinterpret_cast<void*>(&Firebird::fb_get_master_interface), &info) &&
        info.dli_fname) {
        std::error_code ec;
        const fs::path library = fs::canonical(info.dli_fname, ec);
        if (!ec) {
            for (const char* version : {"3.0", "3"}) {
                const fs::path root = library.parent_path() / "firebird" / version;
                if (HasEngine(root)) return root;
            }
        }
    }
    // The path set at build time, returned without a look at whether an engine is there.
    return KVT_FIREBIRD_SYSTEM_ROOT;
}

fs::path DefaultFirebirdRoot(EmbeddedMode mode) {
    // Each mode has its own folder because the configurations differ; in a shared one, programs of
    // different modes would replace each other's root. With KVT_FIREBIRD_ROOT=/srv/fb, Super uses
    // /srv/fb-super and SuperClassic /srv/fb.
    const std::string suffix = mode == EmbeddedMode::Super ? "-super" : "";
    if (const char* own = std::getenv("KVT_FIREBIRD_ROOT"); own && *own) return own + suffix;
    // A relative XDG_RUNTIME_DIR or HOME is passed over, as the root would then depend on the
    // working directory.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return fs::path(runtime) / ("kvt-firebird-root" + suffix);
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h == '/') {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    if (home.empty())
        throw std::runtime_error(
            "No folder for the Firebird root: set KVT_FIREBIRD_ROOT, XDG_RUNTIME_DIR or HOME");
    return fs::path(home) / ".cache" / ("kvt-firebird-root" + suffix);
}

// Throws unless path is a real folder, owned by the effective user or by root, that neither group
// nor others may write. lstat looks at a symbolic link itself, so a link to a fitting folder is
// refused as well.
void CheckPrivateFolder(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "Cannot use the folder " + path.string());
    const auto refuse = [&](const std::string& why) {
        throw std::runtime_error("Refusing the folder " + path.string() + ": " + why +
                                 "; it must be a folder of user " + std::to_string(::geteuid()) +
                                 " that no other user may write");
    };
    if (S_ISLNK(st.st_mode)) refuse("it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) refuse("it is not a folder");
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        refuse("it belongs to user " + std::to_string(st.st_uid));
    // Mode 0755 passes; 0775 has the group's write bit and is refused. The sticky bit makes no
    // difference, so a folder with mode 1777 is refused too.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        refuse(std::string("others may write it (mode ") + mode + ")");
    }
}

fs::path EnsureFirebirdRoot(const fs::path& root, EmbeddedMode mode) {
    const fs::path parent = root.parent_path();
    std::error_code ec;
    if (!fs::exists(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) throw std::runtime_error("Cannot create " + parent.string() + ": " + ec.message());
        // Narrows only a parent created just now; an existing one keeps its mode and has to pass
        // the check below.
        fs::permissions(parent, fs::perms::owner_all, ec);
    }
    // Whoever can write the parent can swap the root for a folder of his own.
    CheckPrivateFolder(parent);
    // symlink_status does not follow links, so even a dangling link counts as existing and is
    // refused here. The check comes before IsValidRoot, so that a folder of another user is
    // reported rather than replaced.
    if (fs::exists(fs::symlink_status(root, ec))) CheckPrivateFolder(root);
    if (!IsValidRoot(root, mode)) InstallRoot(root, mode);
    // Repeated because InstallRoot may have put a new folder here or accepted one from another
    // process.
    CheckPrivateFolder(root);
    CheckPrivateFolder(root / kIntlFolder);
    return root;
}

// A FIREBIRD that is already set and not empty wins: it is returned as it is, and mode has no
// effect. Call this before the database library is first used, since it looks up its root when it
// starts, and before other threads run, since setenv must not race with getenv.
std::string PrepareFirebirdEnvironment(EmbeddedMode mode) {
    if (const char* current = std::getenv("FIREBIRD"); current && *current) return current;
    const fs::path root = EnsureFirebirdRoot(DefaultFirebirdRoot(mode), mode);
    ::setenv("FIREBIRD", root.c_str(), 1);
    return root.string();
}
