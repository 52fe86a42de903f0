// Runs one local discovery or local connect from the namespace it is started in, on the host's
// own interface list, and prints the outcome:
//   local_probe all                 -> "id <device id>" per device found
//   local_probe one <id>            -> "found <id> <endpoint> via <local address>" or "error <code>"
//   local_probe connect <id> [psk]  -> "result <alternative> <endpoint>" or "error <code>"
// where psk is "<key-id-hex> <key-hex>".
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>

#include "base/configuration.h"
#include "comm/local_connection/local_connection.h"
#include "comm/local_connection/local_discovery.h"
#include "util/topic/telvo_io_service.h"

namespace {

// Turns callback-style library calls into one blocking run with a printed outcome. main loads a
// throwaway configuration and calls run, which picks the mode from the first argument; the
// single-device modes wait on a promise that the library's callback fulfils. A failed search or
// connect is still an outcome, printed with exit status 0, while 2 means unusable arguments and 1
// a failed set-up.
bool hex16(const std::string& text, std::array<uint8_t, 16>& out) {
    if (text.size() != 32) return false;
    // Digits 2i and 2i+1 form byte i, so "0a1f..." gives 0x0a, then 0x1f.
    for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    return true;
}

// Gets the endpoint from whichever alternative the connect result holds. The error overload wins
// for error_code, which has no endpoint; the template serves the others.
struct EndpointOf : boost::static_visitor<std::string> {
    std::string operator()(const boost::system::error_code&) const { return ""; }
    template <class R>
    std::string operator()(const R& r) const {
        std::ostringstream out;
        out << r.endpoint;
        return out.str();
    }
};

int run(int argc, char** argv) {
    using namespace telvo;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "all") {
        // The set sorts the ids and drops duplicates, so the output can be compared as one exact
        // string.
        std::set<std::string> ids;
        LocalDiscovery::findAll(ids);
        for (const auto& id : ids) std::cout << "id " << id << "\n";
        return 0;
    }
    if (mode == "one" && argc > 2) {
        // Declared before the search object and so destroyed after it: the callback holds a
        // reference to this promise. It can be fulfilled only once.
        std::promise<std::pair<boost::system::error_code, LocalDiscoveredPeer>> done;
        LocalDiscoverOne one(argv[2], Configuration::instance->uDevicePort(false),
                             [&](boost::system::error_code ec, LocalDiscoveredPeer peer) { done.set_value({ec, peer}); });
        auto outcome = done.get_future().get();
        if (outcome.first) {
            std::cout << "error " << outcome.first.value() << "\n";
        } else {
            std::cout << "found " << outcome.second.deviceId << " " << outcome.second.endpoint << " via "
                      << outcome.second.localAddress << "\n";
        }
        return 0;
    }
    if (mode == "connect" && argc > 2) {
        LocalConnectionOptions options;
        options.deviceId = argv[2];
        options.tsiCP = 0x1234;
        if (argc > 4) {
            LocalConnectionPsk psk;
            if (!hex16(argv[3], psk.keyId) || !hex16(argv[4], psk.key)) return 2;
            options.psk = psk;
        }
        std::promise<LocalConnectionResult> done;
        LocalConnection connection(options, [&](LocalConnectionResult result) { done.set_value(result); });
        LocalConnectionResult result = done.get_future().get();
        // Alternative 0 is the error code; other indexes are printed as they are, so a caller can
        // tell which kind of connection was made.
        if (result.which() == 0) {
            std::cout << "error " << boost::get<boost::system::error_code>(result).value() << "\n";
        } else {
            std::cout << "result " << result.which() << " " << boost::apply_visitor(EndpointOf(), result) << "\n";
        }
        return 0;
    }
    std::cerr << "usage: local_probe all | one <id> | connect <id> [key-id-hex key-hex]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/telvo_local_probe_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (!dir) return 1;
    // The temporary stream closes at the end of this statement, so the setting is on disk before
    // readConfigFile looks for it.
    std::ofstream(std::string(dir) + "/telvo_config.ini") << "localDiscoveryTimeout=1000\n";
    if (!telvo::Configuration::instance->readConfigFile(dir, true, "")) return 1;
    std::filesystem::remove_all(dir);
    const int status = run(argc, argv);
    std::cout.flush();
    // Comes after run has returned, when its local discovery and connection objects are already
    // destroyed.
    telvo::TelvoIoServiceSingleton::cleanup();
    return status;
}
