#pragma once

// Certificates for handshake tests and the simulated peers, made with the openssl command line:
// a test CA, a user (client) certificate, device certificates (RSA-1024 leaves) and a device
// certificate from a CA the peers do not trust.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace telvo::test {

struct HandshakePki {
    std::string dir;
    std::string caCert, userCert, userKey, deviceCert, deviceKey, groupCert, groupKey, strangerCert, strangerKey;

    // Makes everything in `directory` (which must exist); throws when openssl fails.
    explicit HandshakePki(const std::string& directory, const std::string& deviceId = "device-1") : dir(directory) {
        auto f = [&](const std::string& n) { return dir + "/" + n; };
        caCert = f("ca.crt");
        userCert = f("user.crt");
        userKey = f("user.key");
        deviceCert = f("device.crt");
        deviceKey = f("device.key");
        groupCert = f("group.crt");
        groupKey = f("group.key");
        strangerCert = f("stranger.crt");
        strangerKey = f("stranger.key");
        run("openssl req -x509 -nodes -newkey rsa:1024 -keyout ca.key -out ca.crt -days 30 -subj '/CN=Handshake Test Root'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
        run("openssl req -x509 -nodes -newkey rsa:1024 -keyout other.key -out other.crt -days 30 -subj '/CN=Other Root'"
            " -addext basicConstraints=critical,CA:TRUE");
        leaf("user", "/CN=user-1/emailAddress=user1@example.com", "ca");
        leaf("device", "/CN=" + deviceId, "ca");
        leaf("group", "/CN=*.devices.test", "ca");
        leaf("stranger", "/CN=" + deviceId, "other");
    }

private:
    void run(const std::string& command) const {
        const std::string line = "cd '" + dir + "' && " + command + " >/dev/null 2>&1";
        if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    void leaf(const std::string& name, const std::string& subject, const std::string& ca) const {
        run("openssl req -new -nodes -newkey rsa:1024 -keyout " + name + ".key -out " + name + ".csr -subj '" + subject + "'");
        run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca + ".key -CAcreateserial -out " +
            name + ".crt -days 30");
    }
};

}  // namespace telvo::test
