// The page road from a URL and a POST body to a page: the first line of the input is the URL,
// the rest the form body. No input may crash it, and no page may write outside the user data
// directory (checked after every input: the work directory holds only what the setup made).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/client/impl/magic/default_skin.h"
#include "app/client/impl/request_handler/api_post_data_receiver.h"
#include "app/client/impl/request_handler/api_request_handler.h"
#include "base/configuration.h"
#include "base/environment.h"

namespace {

namespace fs = std::filesystem;

struct Setup {
    fs::path root;
    Setup() {
        char pattern[] = "/tmp/telvo-pages-fuzz-XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(root / "home");
        // Pages that reach the network (discovery, the STUN probe, the portal's reachability)
        // stay on loopback and answer at once.
        std::ofstream(root / "home" / "telvo_config.ini")
            << "disableLocalDiscovery=true\ndisableReachabilityProbe=true\nstunServer=127.0.0.1:9\n";
        telvo::Configuration::instance->readConfigFile((root / "home").string(), true, "");
        telvo::Environment::accessInstance(false)->setTelvoUserDataDir((root / "home").string());
        telvo::Environment::accessInstance(false)->setStaticResourceDir((root / "res").string());
        telvo::installDefaultSkinBundle((root / "res").string());
    }
    ~Setup() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void check() const {
        for (const auto& entry : fs::directory_iterator(root)) {
            const std::string name = entry.path().filename().string();
            if (name != "home" && name != "res") std::abort();
        }
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root / "home" / "skins", ec)) {
            const std::string name = entry.path().filename().string();
            // Only plain skin names become directories (unpacking may leave nothing else behind).
            if (name.find('/') != std::string::npos || name == ".." || name.find('+') != std::string::npos) std::abort();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup* setup = new Setup();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string url = input.substr(0, newline);
    const std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    char* document = nullptr;
    size_t length = 0;
    char* mime = nullptr;
    {
        telvo::ApiPostDataReceiver receiver(body.data(), body.size(), body.empty() ? "" : "application/x-www-form-urlencoded");
        telvo::ArhDependencyOverrides overrides;
        telvo::ApiRequestHandler handler(nullptr, &receiver, url.c_str(), &document, &length, &mime, &overrides);
        if (handler.handleRequest() && (document == nullptr || mime == nullptr)) std::abort();
    }
    std::free(document);
    std::free(mime);
    setup->check();
    return 0;
}
