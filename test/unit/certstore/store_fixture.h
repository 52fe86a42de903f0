#pragma once

// A temporary store tree for the certificate store tests: a store root and a separate
// static-resource directory (the second base location), both removed after each test, and
// the certificates of the shared test PKI made with the openssl tool.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/environment.h"
#include "support/log_capture.h"
#include "unit/crypto/crypto_test_support.h"

namespace telvo::test {

namespace fs = std::filesystem;

class StoreTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = rootDir.path();
        resources = resourceDir.path();
        Environment::accessInstance(false)->setStaticResourceDir(resources);
    }
    void TearDown() override { Environment::accessInstance(false)->setStaticResourceDir(std::string()); }

    static const TestPki& pki() { return TestPki::instance(); }

    // Copies a file to base/sub/name, creating the folder.
    static void put(const std::string& base, const std::string& sub, const std::string& name,
                    const std::string& from) {
        fs::create_directories(fs::path(base) / sub);
        fs::copy_file(from, fs::path(base) / sub / name, fs::copy_options::overwrite_existing);
    }
    static void putText(const std::string& base, const std::string& sub, const std::string& name,
                        const std::string& text) {
        fs::create_directories(fs::path(base) / sub);
        writeFile((fs::path(base) / sub / name).string(), text);
    }
    // The user profile user1@example.com (CA-signed, plain key) as dir/users/<base>.crt/.key.
    static void putUser(const std::string& base, const std::string& dir) {
        put(dir, "users", base + ".crt", pki().userCert);
        put(dir, "users", base + ".key", pki().userKey);
    }
    // The self-signed kim profile, key encrypted with "secret".
    static void putKim(const std::string& base, const std::string& dir) {
        put(dir, "users", base + ".crt", pki().selfCert);
        put(dir, "users", base + ".key", pki().selfKey);
    }
    std::string users(const std::string& name = std::string()) const { return root + "/users/" + name; }

    // Every entry below dir, as paths relative to it.
    static std::set<std::string> tree(const std::string& dir) {
        std::set<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            out.insert(fs::relative(entry.path(), dir).string());
        }
        return out;
    }

    static std::string mode(const std::string& path) {
        return run("/", "stat -c %a '" + path + "'").output;
    }

    TempDir rootDir;
    TempDir resourceDir;
    std::string root;
    std::string resources;
    ScopedCapture log;
};

}  // namespace telvo::test
