#pragma once

// Helpers for checking the crypto code against the openssl command-line tool.

#include <cstdint>
#include <string>
#include <vector>

namespace telvo::test {

typedef std::vector<uint8_t> Bytes;

Bytes unhex(const std::string& hex);
std::string hex(const uint8_t* data, std::size_t n);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
Bytes bytesOf(const std::string& text);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const Bytes& data);
void writeFile(const std::string& path, const std::string& text);
Bytes readFile(const std::string& path);
std::string readText(const std::string& path);

struct CommandResult {
    int status;
    std::string output;  // standard output and standard error together
};
// Runs a shell command in the given directory.
CommandResult run(const std::string& directory, const std::string& command);

// A small PKI made once per process with the openssl tool: a CA, a device certificate, users
// with one and two e-mail addresses, an expired user, a self-signed profile, and a second
// certificate for the device key. Keys are RSA-1024 (what the wire needs); one RSA-2048 key
// exists for the size checks.
class TestPki {
public:
    static const TestPki& instance();

    std::string dir;
    std::string caCert, caKey;
    std::string deviceCert, deviceKey, deviceCert2;
    std::string userCert, userKey;          // CN user-1, one e-mail (subject)
    std::string twoMailCert;                // subject e-mail plus a different alternative-name e-mail
    std::string expiredCert;
    std::string selfCert, selfKey;          // self-signed CN kim with an e-mail, key encrypted "secret"
    std::string bigCert, bigKey;            // RSA-2048 self-signed
    std::string otherCaCert;                // a CA that signed nothing here

private:
    TestPki();
};

}  // namespace telvo::test
