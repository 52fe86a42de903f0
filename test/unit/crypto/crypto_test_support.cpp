/*
 * Gives the crypto tests their hex conversion, scratch directories, file access and shell
 * commands, and builds the certificates they share. The first call of TestPki::instance() runs the
 * openssl tool step by step in one directory that lasts until the process ends. Later steps read
 * keys, requests and serial files left by earlier ones, so their order matters. Any failing step
 * throws with the output of the command, so no test sees a half-built set.
 */
#include "crypto_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace telvo::test {

// Anything but a hex digit is skipped, so tool output with colons or line breaks can be passed as
// it is: "0A:1b" becomes the bytes 0x0A and 0x1B.
Bytes unhex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    // Writing the bound as i + 1 avoids an underflow on empty input and drops an unpaired last
    // digit: "abc" gives the single byte 0xab.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// High half first and in lower case, as the tool prints digests: 0x5e becomes "5e". Tests compare
// the two as text.
std::string hex(const uint8_t* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "telvo-crypto-XXXXXX").string();
    // mkdtemp replaces the X characters in place and creates the directory, so it needs a writable
    // buffer, and the final name is known only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void writeFile(const std::string& path, const std::string& text) { writeFile(path, bytesOf(text)); }

// A file that cannot be opened reads as empty, so a caller that must tell the two apart has to
// check for itself.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path) {
    Bytes b = readFile(path);
    return std::string(b.begin(), b.end());
}

CommandResult run(const std::string& directory, const std::string& command) {
    // The quotes allow blanks in the directory name, and && keeps the command from running
    // elsewhere if the cd fails.
    std::string full = "cd '" + directory + "' && " + command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) {
        return CommandResult{-1, "popen failed"};
    }
    std::string output;
    char buffer[4096];
    std::size_t n;
    // Reads to the end before pclose, so that a command with much output is not held up by a full
    // pipe.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    int status = pclose(pipe);
    // pclose returns a wait status, not an exit code. A shell ended by a signal has no exit code
    // and is reported as -1.
    return CommandResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

namespace {

void must(const std::string& dir, const std::string& command) {
    CommandResult r = run(dir, command);
    if (r.status != 0) {
        throw std::runtime_error("command failed: " + command + "\n" + r.output);
    }
}

}  // namespace

const TestPki& TestPki::instance() {
    // Initialised once even when several threads ask first. If the constructor throws, the next
    // call tries again.
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    // Static, so the files outlive the constructor; they are removed at process exit.
    static TempDir directory;
    dir = directory.path();
    auto f = [this](const char* name) { return dir + "/" + name; };
    // These names must match the bare file names in the commands below, which run inside dir.
    caCert = f("ca.crt");
    caKey = f("ca.key");
    deviceCert = f("device.crt");
    deviceKey = f("device.key");
    deviceCert2 = f("device2.crt");
    userCert = f("user.crt");
    userKey = f("user.key");
    twoMailCert = f("twomail.crt");
    expiredCert = f("expired.crt");
    selfCert = f("self.crt");
    selfKey = f("self.key");
    bigCert = f("big.crt");
    bigKey = f("big.key");
    otherCaCert = f("otherca.crt");

    // -nodes leaves the private keys unencrypted, so they load with an empty password.
    const std::string req = "openssl req -new -nodes -newkey rsa:1024 ";
    must(dir, "openssl req -x509 -nodes -newkey rsa:1024 -keyout ca.key -out ca.crt -days 30 -subj '/CN=Test Root'"
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    must(dir, "openssl req -x509 -nodes -newkey rsa:1024 -keyout otherca.key -out otherca.crt -days 30"
              " -subj '/CN=Other Root' -addext basicConstraints=critical,CA:TRUE");
    // CA-signed leaves; -CAcreateserial keeps serials distinct.
    auto sign = [&](const std::string& name, const std::string& subject, const std::string& extra,
                    const std::string& days) {
        must(dir, req + "-keyout " + name + ".key -out " + name + ".csr -subj '" + subject + "'");
        // extra follows days directly and must bring its own leading blank, as in "-days 30
        // -extfile twomail.ext".
        must(dir, "openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " + name +
                      ".crt " + days + extra);
    };
    sign("device", "/CN=device-1", "", "-days 30");
    sign("user", "/CN=user-1/emailAddress=user1@example.com", "", "-days 30");
    writeFile(f("twomail.ext"), std::string("subjectAltName=email:other@example.com\n"));
    sign("twomail", "/CN=user-2/emailAddress=user2@example.com", " -extfile twomail.ext", "-days 30");
    // Expired: valid from 2001 to 2002, issued by the CA through a minimal "openssl ca" set-up.
    must(dir, req + "-keyout expired.key -out expired.csr -subj '/CN=old/emailAddress=old@example.com'");
    // "openssl ca" expects its index and serial files to exist already.
    must(dir, "mkdir -p cadb && touch cadb/index.txt && echo 01 > cadb/serial");
    writeFile(f("ca.cnf"), std::string("[ca]\ndefault_ca=d\n[d]\ndatabase=cadb/index.txt\nserial=cadb/serial\n"
                                       "new_certs_dir=cadb\ndefault_md=sha256\npolicy=p\nunique_subject=no\n"
                                       "[p]\ncommonName=supplied\nemailAddress=optional\n"));
    // Takes explicit start and end dates, where sign() can only pass a number of days from now.
    must(dir, "openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in expired.csr -out expired.crt"
              " -startdate 20010101000000Z -enddate 20020101000000Z -notext");
    // A second certificate for the device key, with another subject.
    must(dir, "openssl req -new -key device.key -out device2.csr -subj '/CN=device-1-renamed'");
    // Ten days instead of thirty, so the validity differs from the first device certificate as
    // well as the subject; only the key is shared.
    must(dir, "openssl x509 -req -in device2.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out device2.crt -days 10");
    // Self-signed profile with an encrypted PKCS#8 key.
    must(dir, "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out self.plain.key");
    // The unencrypted copy stays, because the next step signs with it without a password.
    must(dir, "openssl pkcs8 -topk8 -v2 des3 -in self.plain.key -out self.key -passout pass:secret");
    must(dir, "openssl req -x509 -new -key self.plain.key -out self.crt -days 30 -subj '/CN=kim/emailAddress=kim@example.com'");
    must(dir, "openssl req -x509 -nodes -newkey rsa:2048 -keyout big.key -out big.crt -days 30 -subj '/CN=big'");
}

}  // namespace telvo::test
