// Installing the built-in certificate files, checked with the openssl tool.

#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>
#include <thread>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/static_resources.h"
#include "support/log_capture.h"
#include "unit/config/test_dirs.h"

namespace fs = std::filesystem;

namespace telvo {
namespace {

// Paths relative to the installation directory. The same text appears in the log messages, so one
// list serves both checks.
const char* const kFiles[] = {"roots/ca.crt",   "roots/ca-2016.crt",    "roots/cacert.pem",    "users/guest.crt",
                              "users/guest.key", "users/guest-2016.crt", "users/guest-2016.key"};

class StaticResourcesTest : public ::testing::Test {
protected:
    // The test of a full installation looks for a success message for each file, so info messages
    // have to be enabled. The fixture's members, among them masks and log, are constructed before
    // SetUp runs.
    void SetUp() override { Log::enableString("DEFAULT.info", __FILE__, __LINE__); }
    LogSetting masks{true};
    // Error output is merged into the result, so a complaint from openssl becomes part of the
    // compared text and breaks an exact match such as ": OK\n".
    std::string openssl(const std::string& args) { return test::commandOutput("openssl " + args + " 2>&1"); }
    test::TempDir dir;
    test::ScopedCapture log;
};

TEST_F(StaticResourcesTest, InstallsSevenFilesThatOpensslAccepts) {
    ASSERT_TRUE(StaticResources::installFiles(dir.path()));
    for (const char* name : kFiles) {
        EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
        EXPECT_TRUE(log->contains(std::string("Successfully installed '") + name + "' to " + dir.path())) << name;
    }
    // The installer adds one line end to the built-in text. The text itself starts with a line
    // end, so the installed file begins with an empty line.
    EXPECT_EQ(test::readText(dir / "roots/ca.crt"), cacrt + "\n");
    EXPECT_EQ(cacrt.front(), '\n');

    // Each guest certificate is issued by its root, and each key belongs to its certificate.
    EXPECT_EQ(openssl("verify -CAfile " + dir / "roots/ca.crt" + " " + dir / "users/guest.crt"),
              dir / "users/guest.crt" + ": OK\n");
    EXPECT_EQ(openssl("verify -CAfile " + dir / "roots/ca-2016.crt" + " " + dir / "users/guest-2016.crt"),
              dir / "users/guest-2016.crt" + ": OK\n");
    // The counter-check: the older root must not verify the 2016 certificate. Without it, the
    // successes above would not show that the two roots are distinct.
    EXPECT_NE(openssl("verify -CAfile " + dir / "roots/ca.crt" + " " + dir / "users/guest-2016.crt"),
              dir / "users/guest-2016.crt" + ": OK\n");
    // With both roots trusted at once, in either order, each guest still finds its own issuer
    // (version 1 certificates carry no key identifiers, so the roots' names must differ).
    const std::string roots = test::readText(dir / "roots/ca.crt") + test::readText(dir / "roots/ca-2016.crt");
    const std::string rootsReversed =
        test::readText(dir / "roots/ca-2016.crt") + test::readText(dir / "roots/ca.crt");
    // Both orders are tried because a lookup that settled on the first root of the bundle would
    // pass for one guest in one order and hide the mix-up.
    for (const std::string* bundleText : {&roots, &rootsReversed}) {
        // The inner block on the next line destroys the stream at once, which writes the file out
        // before openssl reads it.
        const std::string both = dir / "both-roots.pem";
        { std::ofstream(both) << *bundleText; }
        for (const char* guest : {"users/guest.crt", "users/guest-2016.crt"}) {
            EXPECT_EQ(openssl("verify -CAfile " + both + " " + dir / guest), dir / guest + ": OK\n");
        }
    }
    for (const char* guest : {"guest", "guest-2016"}) {
        const std::string base = dir / (std::string("users/") + guest);
        // An RSA certificate and its private key share the modulus, so equal output means that
        // they belong together. The check for "Modulus=" is needed because two identical error
        // messages would compare equal too.
        const std::string certModulus = openssl("x509 -noout -modulus -in " + base + ".crt");
        EXPECT_NE(certModulus.find("Modulus="), std::string::npos);
        EXPECT_EQ(openssl("rsa -noout -modulus -in " + base + ".key"), certModulus) << guest;
    }
    EXPECT_NE(openssl("x509 -noout -subject -in " + dir / "users/guest-2016.crt").find("emailAddress = guest2"),
              std::string::npos);
    EXPECT_NE(openssl("x509 -noout -text -in " + dir / "users/guest.crt").find("Serial Number: 195"),
              std::string::npos);
    // The bundle holds certificates openssl can read (how many depends on the bundle's date).
    EXPECT_NE(openssl("x509 -noout -subject -in " + dir / "roots/cacert.pem").find("subject="), std::string::npos);
    // The built-in bundle is held in several parts that join without a separator. The search for a
    // private key runs on the joined text, so a match that crosses the border of two parts is
    // found as well.
    std::string bundle;
    for (const std::string& part : cacertpem) bundle += part;
    EXPECT_EQ(test::readText(dir / "roots/cacert.pem"), bundle + "\n");
    EXPECT_EQ(bundle.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ((cacrt + ca2016crt).find("PRIVATE KEY"), std::string::npos);  // no root key is shipped

    // Keys are private from their creation on; certificates are readable.
    EXPECT_EQ(test::modeOf(dir / "users/guest.key"), 0600u);
    EXPECT_EQ(test::modeOf(dir / "users/guest-2016.key"), 0600u);
    EXPECT_EQ(test::modeOf(dir / "users/guest.crt"), 0644u);
    EXPECT_EQ(test::modeOf(dir / "roots/cacert.pem"), 0644u);
}

TEST_F(StaticResourcesTest, InstallingAgainRewritesEditedFiles) {
    ASSERT_TRUE(StaticResources::installFiles(dir.path()));
    const std::string key = test::readText(dir / "users/guest.key");
    // The second installation has to restore both the content and the private mode, without regard
    // to what the file holds now.
    test::writeText(dir / "users/guest.key", "edited");
    ASSERT_TRUE(StaticResources::installFiles(dir.path()));
    EXPECT_EQ(test::readText(dir / "users/guest.key"), key);
    EXPECT_EQ(test::modeOf(dir / "users/guest.key"), 0600u);
}

TEST_F(StaticResourcesTest, StopsAtTheFirstFailure) {
    // The files under roots come before those under users, so they are already written when the
    // folder cannot be made. They stay in place: a failure does not undo earlier files.
    test::writeText(dir / "users", "a file where a folder belongs");
    EXPECT_FALSE(StaticResources::installFiles(dir.path()));
    EXPECT_TRUE(fs::exists(dir / "roots/ca.crt"));
    EXPECT_TRUE(fs::exists(dir / "roots/cacert.pem"));
    EXPECT_TRUE(log->contains("Error creating directory for static resource 'users/guest.crt' in " + dir.path()));
    // The name would occur in a message of success as well as of failure, so its absence shows
    // that the key was not attempted after the certificate failed.
    EXPECT_FALSE(log->contains("'users/guest.key'"));

    // Here the folder exists and the write itself fails, which gives a different message from the
    // case above.
    fs::create_directories(dir / "other/roots/ca.crt");  // a folder where a file belongs
    EXPECT_FALSE(StaticResources::installFiles(dir / "other"));
    EXPECT_TRUE(log->contains("Error writing static resource 'roots/ca.crt' to " + dir / "other"));
}

TEST_F(StaticResourcesTest, CurlCertificatesOnly) {
    ASSERT_TRUE(StaticResources::installCurlCertificates(dir.path()));
    EXPECT_TRUE(fs::exists(dir / "roots/cacert.pem"));
    EXPECT_FALSE(fs::exists(dir / "roots/ca.crt"));
    EXPECT_FALSE(fs::exists(dir / "users"));
}

TEST_F(StaticResourcesTest, ConcurrentInstallersNeverShowAPartialBundle) {
    std::string expected;
    for (const std::string& part : cacertpem) expected += part;
    expected += "\n";
    std::atomic<bool> stop{false};
    std::atomic<int> partial{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string seen = test::readText(dir / "roots/cacert.pem");
            // An empty text is let through because the reader may look before the first
            // installation has finished. A text that is not empty must equal the whole bundle.
            if (!seen.empty() && seen != expected) ++partial;
        }
    });
    std::vector<std::thread> installers;
    std::atomic<int> failures{0};
    // Four threads with ten installations each replace the same file 40 times. Failures are
    // counted in an atomic and checked after the joins.
    for (int t = 0; t < 4; ++t) {
        installers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (!StaticResources::installCurlCertificates(dir.path())) ++failures;
            }
        });
    }
    // The installers are joined before stop is set, so the reader keeps looking for as long as
    // anything is being written.
    for (std::thread& t : installers) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(partial, 0);
    EXPECT_EQ(test::readText(dir / "roots/cacert.pem"), expected);
}

TEST_F(StaticResourcesTest, IntoTheUserDataDirectory) {
    test::ScopedEnv home("HOME", dir.path().c_str());
    // Without an argument the files go to the user data directory, which follows HOME and is
    // therefore .telvo inside the temporary directory.
    ASSERT_TRUE(StaticResources::installFiles());
    EXPECT_TRUE(fs::exists(dir / ".telvo/users/guest-2016.key"));
    // Points the user data directory at a key file installed just before, so creating the
    // directory must fail.
    Environment::accessInstance(false)->setTelvoUserDataDir(dir / ".telvo/users/guest.key");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(StaticResources::installCurlCertificates());  // a file is in the way of the directory
    ::testing::internal::GetCapturedStderr();
    // The instance is shared by the whole process, so later tests would otherwise inherit the
    // unusable directory.
    Environment::accessInstance(false)->setTelvoUserDataDir("");
}

}  // namespace
}  // namespace telvo
