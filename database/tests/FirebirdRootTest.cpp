// The engine's root folder: built where only this user can write, refused anywhere else.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "database/FirebirdEnv.h"
#include "tests/support/ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

// Turns a refusal into its message, so that tests can search the text. An empty result stands for
// "nothing was thrown".
std::string RefusalOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// One kind of folder: make builds it inside the scratch folder and returns the path to be checked,
// and refusal is a part of the expected message.
struct FolderCase {
    const char* name;
    std::function<fs::path(const fs::path& scratch)> make;
    const char* refusal;  // "" when the folder is accepted
};

// The mode is set in a second step because creation is subject to the umask: under 022 a folder
// meant to be 0777 would come out as 0755 and be accepted. The parent must already exist.
fs::path Folder(const fs::path& at, fs::perms perms) {
    fs::create_directory(at);
    fs::permissions(at, perms);
    return at;
}

// What counts is who may write: 0755 passes although all can read it, while 0770 and even the
// sticky 01777 are refused.
TEST(FirebirdRoot, OnlyAPrivateFolderIsAccepted) {
    const FolderCase cases[] = {
        {"private", [](const fs::path& s) { return Folder(s / "a", fs::perms(0700)); }, ""},
        {"readable by all", [](const fs::path& s) { return Folder(s / "a", fs::perms(0755)); }, ""},
        {"writable by all", [](const fs::path& s) { return Folder(s / "a", fs::perms(0777)); },
         "others may write it (mode 0777)"},
        {"writable by the group",
         [](const fs::path& s) { return Folder(s / "a", fs::perms(0770)); },
         "others may write it (mode 0770)"},
        {"sticky like /tmp", [](const fs::path& s) { return Folder(s / "a", fs::perms(01777)); },
         "others may write it (mode 1777)"},
        {"a link to a private folder",
         [](const fs::path& s) {
             // The target is private and would pass by itself, so the refusal can only come from
             // the link.
             Folder(s / "real", fs::perms(0700));
             fs::create_directory_symlink(s / "real", s / "a");
             return s / "a";
         },
         "it is a symbolic link"},
        {"a file",
         [](const fs::path& s) {
             std::FILE* f = std::fopen((s / "a").c_str(), "w");
             std::fclose(f);
             return s / "a";
         },
         "it is not a folder"},
    };
    for (const FolderCase& c : cases) {
        // A new scratch folder for each case, since they all use the name "a" and would otherwise
        // meet the leftovers of the one before.
        testsupport::ScratchFolder scratch;
        const fs::path folder = c.make(scratch.Path());
        const std::string refusal = RefusalOf([&] { CheckPrivateFolder(folder); });
        if (*c.refusal == '\0') {
            EXPECT_EQ(refusal, "") << c.name;
        } else {
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.name << ": " << refusal;
            // The message must also name the folder, so that the reader knows which one to mend.
            EXPECT_NE(refusal.find(folder.string()), std::string::npos) << c.name;
        }
    }
}

TEST(FirebirdRoot, AFolderOfAnotherUserIsRefused) {
    // Only root may change a folder's owner, so the test is skipped for everyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    testsupport::ScratchFolder scratch;
    // Mode 0755 passes the write check, which leaves the owner as the only reason to refuse.
    const fs::path folder = Folder(scratch / "a", fs::perms(0755));
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_NE(RefusalOf([&] { CheckPrivateFolder(folder); }).find("belongs to user 65534"),
              std::string::npos);
}

TEST(FirebirdRoot, IsBuiltInAPrivateFolderAndReused) {
    testsupport::ScratchFolder scratch;
    // Neither "cache" nor the root exists yet, so the missing parent has to be made as well.
    const fs::path root = scratch / "cache" / "kvt-firebird-root";
    EXPECT_EQ(EnsureFirebirdRoot(root), root);
    EXPECT_TRUE(fs::exists(root / "plugins" / "libEngine12.so"));
    EXPECT_TRUE(fs::is_regular_file(root / "firebird.conf"));
    const auto made = fs::last_write_time(root / "firebird.conf");
    EXPECT_EQ(EnsureFirebirdRoot(root), root);
    // An unchanged write time shows that the second call took the finished root and did not write
    // the configuration again.
    EXPECT_EQ(fs::last_write_time(root / "firebird.conf"), made);
}

TEST(FirebirdRoot, IsNotBuiltWhereOthersCanWrite) {
    testsupport::ScratchFolder scratch;
    const fs::path shared = Folder(scratch / "shared", fs::perms(01777));
    const std::string refusal = RefusalOf([&] { EnsureFirebirdRoot(shared / "root"); });
    EXPECT_NE(refusal.find("others may write it"), std::string::npos) << refusal;
    // The refusal must come before anything is created; a half-built root must not stay in the
    // shared folder.
    EXPECT_FALSE(fs::exists(shared / "root"));
}

TEST(FirebirdRoot, ARootPlantedWithLooseModeIsRefused) {
    testsupport::ScratchFolder scratch;
    const fs::path root = scratch / "root";
    // The first call builds a proper root and only then is its mode loosened. The second call must
    // therefore check an existing root again before reusing it.
    EnsureFirebirdRoot(root);
    fs::permissions(root, fs::perms(0777));
    EXPECT_NE(RefusalOf([&] { EnsureFirebirdRoot(root); }).find("others may write it"),
              std::string::npos);
}

// The system's root is found where the client library lies, whatever the architecture, and
// each engine mode gets a root of its own with its own configuration.
TEST(FirebirdRoot, EachModeHasItsRootBuiltFromTheSystemsOwn) {
    const fs::path system = SystemFirebirdRoot();
    EXPECT_TRUE(fs::exists(system / "plugins" / "libEngine12.so")) << system;
    EXPECT_TRUE(fs::exists(system / "firebird.msg")) << system;
    testsupport::ScratchFolder scratch;
    struct ModeCase {
        EmbeddedMode mode;
        const char* conf;
    };
    // The line end belongs to the searched text: "ServerMode = Super" alone would also be found in
    // "ServerMode = SuperClassic".
    for (const ModeCase& c : {ModeCase{EmbeddedMode::SuperClassic, "ServerMode = SuperClassic\n"},
                              ModeCase{EmbeddedMode::Super, "ServerMode = Super\n"}}) {
        SCOPED_TRACE(EmbeddedModeName(c.mode));
        const fs::path root = scratch / EmbeddedModeName(c.mode);
        EnsureFirebirdRoot(root, c.mode);
        std::ifstream f(root / "firebird.conf");
        const std::string conf{std::istreambuf_iterator<char>(f), {}};
        EXPECT_NE(conf.find(c.conf), std::string::npos) << conf;
        // Name and parser must agree, so that a mode written out by name reads back as the same
        // mode.
        EXPECT_EQ(ParseEmbeddedMode(EmbeddedModeName(c.mode)), c.mode);
    }
    // The lower-case name is accepted too, while a name that is no known mode gives an empty
    // result, not a default.
    EXPECT_EQ(ParseEmbeddedMode("super"), EmbeddedMode::Super);
    EXPECT_FALSE(ParseEmbeddedMode("Classic"));
    // With a shared default folder, the two modes would meet in one firebird.conf, which can hold
    // only one of the settings.
    EXPECT_NE(DefaultFirebirdRoot(EmbeddedMode::Super),
              DefaultFirebirdRoot(EmbeddedMode::SuperClassic));
}

}  // namespace
