// The environment: user data directory, resource search, module directory, language and
// platform strings.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/environment_android.h"
#include "base/environment_unix.h"
#include "base/string_util.h"
#include "platform/linux/environment_linux.h"
#include "platform/macos/environment_macos.h"
#include "support/log_capture.h"
#include "unit/config/test_dirs.h"

namespace fs = std::filesystem;

namespace telvo {
namespace {

// Reads a configuration file once, so that the keys the environment reads are available.
class ConfigRead : public ::testing::Environment {
public:
    // A failed ASSERT here is a fatal failure in a global environment, and gtest then runs none of
    // the tests.
    void SetUp() override { ASSERT_TRUE(Configuration::instance->readConfigFile(dir_.path(), true, "")); }

private:
    test::TempDir dir_;
};
// The initializer runs during static initialization, so the registration is in place before main
// starts the tests. gtest takes ownership of the object, so nothing here may delete it.
const auto* const configRead = ::testing::AddGlobalTestEnvironment(new ConfigRead);

// A Linux environment whose module directory and library path the test chooses.
class TestEnvironment : public LinuxEnvironment {
public:
    // Answers with the field instead of a lookup, so the resource, template and image tests can
    // place the module anywhere. findModulePath is not overridden: the ModulePath tests call it to
    // exercise the real lookup, fed by getDynLibPath.
    bool getModulePath(std::string& out) override {
        out = module;
        return true;
    }
    std::string getDynLibPath() override { return library; }
    std::string module;
    std::string library;
};

// The order of the members matters: homeVar is initialized from home.path(), so home must be
// declared before it. Destruction runs in reverse, so env goes first and the temporary home last.
class EnvironmentTest : public ::testing::Test {
protected:
    std::string userDir() const { return home.path() + "/.telvo"; }

    test::TempDir home;
    test::ScopedEnv homeVar{"HOME", home.path().c_str()};
    test::ScopedCapture log;
    TestEnvironment env;
};

TEST_F(EnvironmentTest, UserDataDirIsAHiddenFolderInHome) {
    std::string out;
    ASSERT_TRUE(env.getTelvoUserDataDir(out, "Telvo"));
    EXPECT_EQ(out, userDir());
    EXPECT_TRUE(fs::is_directory(out));
    // No normalisation: a home ending in '/' gives a doubled separator.
    test::ScopedEnv slash("HOME", (home.path() + "/").c_str());
    ASSERT_TRUE(env.getTelvoUserDataDir(out, "Telvo"));
    EXPECT_EQ(out, home.path() + "//.telvo");
    // A removed directory is created again at the next call.
    fs::remove_all(userDir());
    // HOME still ends in a slash here, so out gets the doubled form. userDir() has the single
    // slash, but the system treats repeated slashes as one, so both name the same directory.
    ASSERT_TRUE(env.getTelvoUserDataDir(out, "Telvo"));
    EXPECT_TRUE(fs::is_directory(userDir()));
}

TEST_F(EnvironmentTest, WithoutHomeThePasswordDatabaseNamesTheHome) {
    test::ScopedEnv unset("HOME", nullptr);
    std::string found;
    ASSERT_TRUE(UnixEnvironment::homeDirectory(found));
    // A user id without an entry gives null, so the check that follows has to come before pw_dir
    // is read.
    const struct passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(found, entry->pw_dir);
    EXPECT_NE(found, "~");
}

TEST_F(EnvironmentTest, ApplicationDirectoryIsCreatedAndUsedUnchanged) {
    const std::string previous = fs::current_path().string();
    fs::current_path(home.path());
    env.setTelvoUserDataDir("relative/data");
    std::string out;
    // EXPECT and not ASSERT: a return at this point would skip the next step and leave the whole
    // process in the temporary directory.
    EXPECT_TRUE(env.getTelvoUserDataDir(out, "Telvo"));
    fs::current_path(previous);
    EXPECT_EQ(out, "relative/data");
    // The relative path was resolved while the home was the current directory. After the change
    // back, the folder has to be looked for below the home.
    EXPECT_TRUE(fs::is_directory(home / "relative/data"));
}

struct BadDirCase {
    const char* setting;  // below the temporary home
    const char* stderrText;
};

TEST_F(EnvironmentTest, UnusableApplicationDirectoryFailsWithoutEndingTheProcess) {
    test::writeText(home / "file", "x");
    // The first path is itself a regular file. The second has a regular file as its parent, so no
    // directory can be made below it.
    const BadDirCase cases[] = {
        {"file", "Please remove file %, it is in the way"},
        {"file/sub", "Could not create Telvo directory %"},
    };
    for (const BadDirCase& c : cases) {
        const std::string dir = home / c.setting;
        std::string expected = c.stderrText;
        // Puts the full path in place of the '%'. With a home of /tmp/x the second case expects
        // "Could not create Telvo directory /tmp/x/file/sub". Every text in the table needs a '%':
        // without one, find gives npos and replace throws.
        expected.replace(expected.find('%'), 1, dir);
        env.setTelvoUserDataDir(dir);
        // A marker value: a failing call must leave the caller's string alone, and an empty string
        // could not show that.
        std::string out = "untouched";
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(env.getTelvoUserDataDir(out, "Telvo"));
        // Fetching the text also ends the capture, so there must be exactly one fetch for each
        // CaptureStderr; gtest aborts when a second capture starts while one is running.
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(expected), std::string::npos) << expected;
        EXPECT_EQ(out, "untouched");
        EXPECT_TRUE(log->contains("Home directory override " + dir + " not valid"));
        // The same for a static resource directory.
        env.setStaticResourceDir(dir);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(env.getResourceDir(out, "users"));
        ::testing::internal::GetCapturedStderr();
    }
}

TEST_F(EnvironmentTest, EnsureDirExistsOnAnExistingDirectoryIsSilent) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(env.ensureDirExists(home.path()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(EnvironmentTest, ResourceDirectorySearchOrder) {
    env.module = home / "lib";
    // This path runs through lib/.., so the system can resolve it only while lib exists. Creating
    // "both" inside the module directory first takes care of that.
    const std::string share = env.module + "/../share/telvo";
    fs::create_directories(env.module + "/both");
    fs::create_directories(share + "/both");
    fs::create_directories(share + "/shared-only");
    fs::create_directories(userDir() + "/user-only");
    struct {
        const char* entry;
        // The base directory that holds the entry, not the path of the entry itself. Only "both"
        // exists in two places and so shows that the module directory precedes the shared one; the
        // other entries show that the later places are reached.
        std::string expected;
    } const cases[] = {
        {"both", env.module},
        {"shared-only", share},
        {"user-only", userDir()},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_TRUE(env.getResourceDir(out, c.entry)) << c.entry;
        EXPECT_EQ(out, c.expected) << c.entry;
    }
    std::string out = "untouched";
    EXPECT_FALSE(env.getResourceDir(out, "nowhere"));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(log->contains("static resource dir not found (" + env.module + " was base for the search for nowhere)"));

    // A directory set by the application wins for every entry and is created.
    env.setStaticResourceDir(home / "static");
    EXPECT_TRUE(env.getResourceDir(out, "nowhere"));
    EXPECT_EQ(out, home / "static");
    EXPECT_TRUE(fs::is_directory(out));
}

TEST_F(EnvironmentTest, UserFilesBeforeResourceFiles) {
    env.module = home / "lib";
    test::writeText(env.module + "/devices/.keep", "");
    test::writeText(env.module + "/roots/cacert.pem", "resource");
    std::string out;
    ASSERT_TRUE(env.findUserOrDeviceFile(out, "roots/cacert.pem"));
    EXPECT_EQ(out, env.module + "/roots/cacert.pem");
    // The same relative name now exists in both places, and the answer has to move from the
    // module's copy to the user's.
    test::writeText(userDir() + "/roots/cacert.pem", "user");
    ASSERT_TRUE(env.findUserOrDeviceFile(out, "roots/cacert.pem"));
    EXPECT_EQ(out, userDir() + "/roots/cacert.pem");
    EXPECT_FALSE(env.findUserOrDeviceFile(out, "roots/none.pem"));

    // A link that leads nowhere is no file (opening it would fail): the lookup goes on, and
    // with nothing behind it answers false, so that the caller installs the file.
    fs::remove(userDir() + "/roots/cacert.pem");
    fs::create_symlink(home / "nowhere.pem", userDir() + "/roots/cacert.pem");
    ASSERT_TRUE(env.findUserOrDeviceFile(out, "roots/cacert.pem"));
    EXPECT_EQ(out, env.module + "/roots/cacert.pem");
    fs::create_symlink(home / "nowhere.pem", env.module + "/roots/dangling.pem");
    // A link to itself fails with a different system error than a link to a missing target, and it
    // must count as no file just the same.
    fs::create_symlink(userDir() + "/roots/loop.pem", userDir() + "/roots/loop.pem");
    out = "untouched";
    EXPECT_FALSE(env.findUserOrDeviceFile(out, "roots/dangling.pem"));
    // findFile gets its directory from the caller, so this checks the loop in the user directory
    // alone, without the resource search behind it.
    EXPECT_FALSE(env.findFile(out, userDir(), "roots/loop.pem"));
    EXPECT_EQ(out, "untouched");
    // The same for the resource search: a dangling entry does not make a resource directory.
    fs::create_symlink(home / "nowhere", env.module + "/skins");
    EXPECT_FALSE(env.getResourceDir(out, "skins"));
}

struct LanguageCase {
    const char* file;  // content of language.txt, or null for none
    const char* system;
    // True passes the system language through forceSystemLanguage, false through
    // setSystemLanguage.
    bool forced;
    const char* expected;
};

TEST_F(EnvironmentTest, LanguageSetting) {
    // The rows pin the precedence. A forced system language beats the file, so "fr" with a forced
    // "it" gives "it", and a forced empty one gives "en" without falling back to the file.
    // Otherwise the first word of the file counts ("fr ch" gives "fr"), then the system language,
    // then "en". A blank file is treated like a missing one, and a value that is no language tag
    // ends at "en" in these rows.
    const LanguageCase cases[] = {
        {nullptr, "", false, "en"},
        {nullptr, "de", false, "de"},
        {"fr ch\n", "de", false, "fr"},
        {"", "de", false, "de"},
        {"   \n", "", false, "en"},
        {"fr", "it", true, "it"},
        {"fr", "", true, "en"},
        {"../../etc/passwd", "", false, "en"},  // not a language tag: never a path part
        {nullptr, "de/../x", false, "en"},
        {nullptr, "abcdefghijklmnopqrstuvwxyz0123456789", false, "en"},  // 36 characters
        {"zh-Hant_TW", "", false, "zh-Hant_TW"},
    };
    for (const LanguageCase& c : cases) {
        // A new environment for each row, because a language set or forced by an earlier row would
        // otherwise still apply.
        TestEnvironment fresh;
        // Removing a file that does not exist is no error, so the first row needs no special case.
        // A null entry leaves the file absent, which differs from the row with an empty file.
        fs::remove(userDir() + "/language.txt");
        if (c.file) test::writeText(userDir() + "/language.txt", c.file);
        if (c.forced) {
            fresh.forceSystemLanguage(c.system);
        } else {
            fresh.setSystemLanguage(c.system);
        }
        EXPECT_EQ(fresh.getLanguageSetting(), c.expected) << (c.file ? c.file : "(none)") << " / " << c.system;
    }
    // The capture spans the whole loop, so this shows that some row reported the file, not which
    // one.
    EXPECT_TRUE(log->contains("Language file '" + userDir() + "/language.txt' is invalid"));

    // A FIFO in place of the file is not opened (that would wait for a writer for ever).
    fs::remove(userDir() + "/language.txt");
    ASSERT_EQ(::mkfifo((userDir() + "/language.txt").c_str(), 0600), 0);
    TestEnvironment fresh;
    fresh.setSystemLanguage("de");
    EXPECT_EQ(fresh.getLanguageSetting(), "de");
    fs::remove(userDir() + "/language.txt");
}

// The executable's directory from a path longer than the first buffer readlink gets: a copy of
// this test program in a deep folder runs this test again and compares what it finds.
TEST(ExecutableDir, APathLongerThanTheFirstBufferIsReadWhole) {
    // The variable is both the expected value and the sign of being the child. The copy takes this
    // branch and returns, so it does not copy and start itself again. A failed comparison makes
    // the child's test run fail, which the parent sees in the exit status.
    if (const char* expected = getenv("TELVO_EXPECTED_EXECUTABLE_DIR")) {
        EXPECT_EQ(UnixEnvironment::executableDir(), expected);
        return;
    }
    test::TempDir dir;
    // Each round of the loop adds 201 characters, so the path ends between 1500 and 1700
    // characters. A start of 20 characters gives 1427 after seven rounds and 1628 after the
    // eighth. Single names stay at 200 because Linux file systems commonly limit a name to 255
    // bytes.
    std::string deep = dir.path();
    while (deep.size() < 1500) deep += "/" + std::string(200, 'd');
    fs::create_directories(deep);
    const std::string copy = deep + "/environment_test_copy";
    // The program has to be copied: started through a symbolic link, /proc/self/exe would name the
    // original file with its shorter path.
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(copy, fs::perms::owner_all);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set after the fork, so the parent's own environment stays without the variable.
        setenv("TELVO_EXPECTED_EXECUTABLE_DIR", deep.c_str(), 1);
        const std::string filter = "--gtest_filter=ExecutableDir.*";
        execl(copy.c_str(), copy.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl failed. _exit ends the child at once, so it neither goes on with
        // the parent's tests nor runs inherited exit handlers; the parent sees 127 and fails.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit. A child ended by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(EnvironmentTest, SettersAndReadersOnDifferentThreads) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            env.setSystemLanguage(i % 2 ? "de" : "fr-CH");
            env.setUserAgent(i % 2 ? "agent/one" : "agent/two");
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string language = env.getLanguageSetting();
        // "en" is a valid answer because a read may come before the writer's first call, just as
        // the user agent may still be empty. Other values would mean a read saw a half-written
        // string. The checks are EXPECT, since returning early would destroy a thread that is
        // still joinable and terminate the process.
        EXPECT_TRUE(language == "de" || language == "fr-CH" || language == "en") << language;
        const std::string agent = env.getUserAgent();
        EXPECT_TRUE(agent.empty() || agent == "agent/one" || agent == "agent/two") << agent;
    }
    // The writer loops until it sees this flag, so it must be set before the join or the join
    // would not return.
    stop = true;
    writer.join();
}

TEST_F(EnvironmentTest, TemplateAndImageDirectoriesFollowTheModule) {
    // Nothing creates the folders below this path. The answers are composed from the module
    // directory as text, so success does not mean that the directory exists.
    env.module = "/opt/telvo/lib";
    std::string out;
    ASSERT_TRUE(env.getTemplateDirectory(out));
    EXPECT_EQ(out, "/opt/telvo/lib/./templates");
    ASSERT_TRUE(env.getImageDirectory(out));
    EXPECT_EQ(out, "/opt/telvo/lib/./images");
    env.setUserAgent("agent/1");
    EXPECT_EQ(env.getUserAgent(), "agent/1");
    EXPECT_EQ(env.pwd(), fs::current_path().string());
}

TEST_F(EnvironmentTest, MakeFilePrivate) {
    test::writeText(home / "key", "secret");
    // Starts from a mode readable by others, so the 0600 found later can only come from
    // makeFilePrivate and not from the umask.
    ASSERT_EQ(chmod((home / "key").c_str(), 0644), 0);
    EXPECT_TRUE(env.makeFilePrivate(home / "key"));
    EXPECT_EQ(test::modeOf(home / "key"), 0600u);
    EXPECT_FALSE(env.makeFilePrivate(home / "missing"));
    EXPECT_TRUE(log->contains("Could not set permission: No such file or directory"));
}

TEST(PlatformStrings, LinuxMacAndAndroid) {
    std::string uname = test::commandOutput("uname -sr");
    ASSERT_FALSE(uname.empty());
    // Drops the line end of the command's output: for "Linux 6.1\n" the last other character has
    // index 8, so everything from index 9 is erased.
    uname.erase(uname.find_last_not_of("\n") + 1);
    auto linuxEnv = makePlatformEnvironment(PlatformKind::Linux);
    EXPECT_EQ(linuxEnv->getOsString(), uname);
    EXPECT_EQ(linuxEnv->getPlatformString(), "");
    EXPECT_EQ(linuxEnv->getPlatformDisplayName(), uname);

    auto mac = makePlatformEnvironment(PlatformKind::Mac);
    EXPECT_EQ(mac->getPlatformDisplayName(), "Mac ");
    // A cast to a reference throws std::bad_cast when the factory returned a different class, so
    // the casts check the types as well.
    EXPECT_EQ(dynamic_cast<MacEnvironment&>(*mac).getDynLibPath(), dynamic_cast<LinuxEnvironment&>(*linuxEnv).getDynLibPath());

    EXPECT_EQ(makePlatformEnvironment(PlatformKind::Android)->getPlatformDisplayName(), "Android");
    EXPECT_EQ(makePlatformEnvironment(buildPlatformKind())->getPlatformDisplayName(), uname);

    // Model, the word Android and the version are joined by blanks, and a missing part takes its
    // blank with it. A null display marks the row that checks the length limit: a model of 100
    // characters comes back as 91, compared through getPlatformString so that "Android" is not
    // part of it.
    struct {
        std::map<std::string, std::string> properties;
        const char* display;
    } const android[] = {
        {{{"ro.product.model", "Pixel 7"}, {"ro.build.version.rel", "13"}}, "Pixel 7 Android 13"},
        {{{"ro.product.model", "Pixel 7"}}, "Pixel 7 Android"},
        {{{"ro.build.version.rel", "13"}}, "Android 13"},
        {{{"ro.build.version.release", "13"}}, "Android"},  // only the exact property name counts
        {{{"ro.product.model", std::string(100, 'm')}}, nullptr},
    };
    for (const auto& c : android) {
        AndroidEnvironment env(std::make_shared<MapPropertySource>(c.properties));
        if (c.display) {
            EXPECT_EQ(env.getPlatformDisplayName(), c.display);
        } else {
            EXPECT_EQ(env.getPlatformString(), std::string(91, 'm'));  // the system's limit
        }
        EXPECT_EQ(env.getDynLibPath(), "");
    }
}

TEST(ModulePath, FromTheRecordedPathTheMemoryMapOrTheExecutable) {
    TestEnvironment env;
    env.library = "/opt/x/libtelvo_client_api.so";
    EXPECT_EQ(env.findModulePath(), "/opt/x");

    // A bare name is looked up in the memory map (libstdc++ is mapped into this process).
    std::string mapped = test::readText("/proc/self/maps");
    // Keeps everything up to the end of the first line that mentions libstdc++. The next step
    // takes what follows the last blank, which is the path column, for example
    // /usr/lib/libstdc++.so.6.
    mapped = mapped.substr(0, mapped.find('\n', mapped.find("libstdc++")));
    mapped = mapped.substr(mapped.rfind(' ') + 1);
    ASSERT_FALSE(mapped.empty());
    env.library = fs::path(mapped).filename().string();
    EXPECT_EQ(env.findModulePath(), fs::path(mapped).parent_path().string());

    // Without a match in the memory map the lookup falls back to the directory of the executable,
    // both for an empty library path and for a name that is not mapped.
    env.library = "";
    const std::string exe = fs::read_symlink("/proc/self/exe").parent_path().string();
    EXPECT_EQ(env.findModulePath(), exe);  // no library named like telvo is mapped here
    env.library = "not-mapped.so";
    EXPECT_EQ(env.findModulePath(), exe);

    // The real lookup is computed once and kept.
    std::string first, second;
    // Not a TestEnvironment, whose getModulePath would only return its empty field.
    LinuxEnvironment real;
    EXPECT_TRUE(real.getModulePath(first));
    EXPECT_TRUE(real.getModulePath(second));
    EXPECT_EQ(first, second);
}

TEST(ModulePath, MemoryMapLines) {
    // The first line has no path, only a trailing blank, so its last word is empty and it must not
    // match. In the third line the last word of "/home/a b/lib/libother.so" is
    // "b/lib/libother.so", which gives "b/lib".
    const std::string maps =
        "7f0000000000-7f0000001000 r--p 00000000 00:00 0 \n"
        "7f0000001000-7f0000002000 r--p 00000000 08:01 12 /usr/lib/libtelvoXso\n"
        "7f0000002000-7f0000003000 r--p 00000000 08:01 13 /home/a b/lib/libother.so\n"
        "7f0000003000-7f0000004000 r-xp 00000000 08:01 14 /opt/t/lib/libtelvo_client_api.so\n";
    struct {
        const char* name;
        const char* expected;
    } const cases[] = {
        {"", "/usr/lib"},                              // the default pattern: any character before "so"
        {"libtelvo.so", ""},                           // a name is text, not a pattern
        {"libtelvoXso", "/usr/lib"},
        {"libother.so", "b/lib"},                      // cut at the last blank
        {"libtelvo_client_api.so", "/opt/t/lib"},
        {"client_api.so", ""},                         // the whole file name must match
    };
    for (const auto& c : cases) {
        // The search reads from the stream, so each row needs a new one that starts at the first
        // line.
        std::istringstream in(maps);
        EXPECT_EQ(UnixEnvironment::moduleDirFromMaps(in, c.name), c.expected) << c.name;
    }
    EXPECT_EQ(StringUtil::getLastWord("a b c"), "c");
    EXPECT_EQ(StringUtil::getLastWord("a\tb"), "a\tb");
    EXPECT_EQ(StringUtil::getLastWord("ends "), "");
}

// Set by the exit case. This object is made before the environment, so exit destroys it
// after the environment: its destructor asks as an application's global destructor would.
bool askAtExit = false;
// Taken before exit, as a thread that is not joined at exit holds it (freed at exit before).
CommonEnvironment* heldAcrossExit = nullptr;
// Declared before atExit and therefore destroyed after it, so the destructor can still read the
// string.
std::string nameBeforeExit;
struct AtExit {
    ~AtExit() {
        // In an ordinary run the flag stays false, and the normal exit goes on undisturbed.
        if (!askAtExit) return;
        std::string dir;
        // Neither form of accessInstance may bring the environment back at this stage, and
        // userDataDir has to report failure.
        const bool none = Environment::accessInstance(false) == nullptr &&
                          Environment::accessInstance(true) == nullptr && !Environment::userDataDir(dir);
        const bool held = heldAcrossExit->getPlatformDisplayName() == nameBeforeExit;
        std::fprintf(stderr, "after exit: %s, %s\n", none ? "none" : "an environment",
                     held ? "the held one intact" : "the held one changed");
        std::fflush(stderr);
        // std::exit has already fixed its status, so _exit is the way to report the result from
        // inside a destructor. It does not flush stdio, hence the flush before it.
        _exit(none && held ? 0 : 1);
    }
} atExit;

TEST(EnvironmentInstance, NoneAfterExitDestroyedIt) {
    // The fast style runs the statement in a forked child without starting the program anew. The
    // flag and the pointer are set only in that child, so the parent's own atExit object stays
    // inactive.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            heldAcrossExit = Environment::accessInstance(false);
            if (heldAcrossExit != nullptr) {
                // With no instance the block would end normally instead of exiting, which
                // EXPECT_EXIT counts as a failure.
                nameBeforeExit = heldAcrossExit->getPlatformDisplayName();
                askAtExit = true;
                std::exit(0);
            }
        },
        ::testing::ExitedWithCode(0), "after exit: none, the held one intact");
}

TEST(EnvironmentInstance, CreatedOnceAndFreshAfterDestroy) {
    test::ScopedCapture log;
    CommonEnvironment* first = Environment::accessInstance(false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Environment::accessInstance(false), first);
    // Marks the first instance. The test tells the two apart by this value and not by their
    // addresses.
    first->setUserAgent("kept");
    EXPECT_EQ(Environment::accessInstance(true), nullptr);
    CommonEnvironment* second = Environment::accessInstance(false);
    EXPECT_EQ(second->getUserAgent(), "");
    EXPECT_TRUE(log->contains("Environment initialized: " + second->getPlatformDisplayName()));
}

}  // namespace
}  // namespace telvo
