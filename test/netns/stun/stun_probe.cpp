// Runs one NAT analysis with the library and prints its report, for the namespace tests, which
// start it inside the client's namespace (so that the namespace's hosts file applies).
//   stun_probe client <stunServer>   the STUN client, waiting at most 10 s for completion; prints
//                                    when the mapping was known and when the analysis completed
//   stun_probe analyze <stunServer>  AnalyzeSTUN, as the probe pages run it
//   stun_probe localip <address>     the local address towards <address> port 3478
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <string>

#include <unistd.h>

#include "base/configuration.h"
#include "util/find_local_ip/find_local_ip.h"
#include "util/stun/stun_client.h"
#include "util/topic/telvo_io_service.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: stun_probe client|analyze <stunServer>\n";
        return 2;
    }
    const std::string mode = argv[1];
    char dir[] = "/tmp/telvo-stun-probe-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 2;
    const std::string file = std::string(dir) + "/telvo_config.ini";
    std::ofstream(file) << "stunServer=" << argv[2] << "\n";
    const bool read = telvo::Configuration::instance->readConfigFile(dir, true, "");
    std::remove(file.c_str());
    ::rmdir(dir);
    if (!read) return 2;

    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    if (mode == "localip") {
        const boost::asio::ip::udp::endpoint target(boost::asio::ip::make_address(argv[2]), 3478);
        std::cout << "local=" << telvo::FindLocalIp::getLocalIpBlocking(target) << "\nelapsed_ms=" << elapsed() << "\n";
    } else if (mode == "analyze") {
        telvo::stun::AnalyzeSTUN analysis;
        std::cout << "elapsed_ms=" << elapsed() << "\n" << analysis;
    } else {
        auto completed = std::make_shared<std::promise<void>>();
        auto mappingAt = std::make_shared<std::promise<long long>>();
        telvo::stun::StunClient::Options options;
        options.settingName = "stunServer";
        options.mappingKnown = [mappingAt, elapsed] { mappingAt->set_value(elapsed()); };
        auto mappingFuture = mappingAt->get_future();
        auto client = telvo::stun::StunClient::createSymnatTest(
            telvo::TelvoIoServiceSingleton::instance(), telvo::Configuration::instance->stunServer(false),
            [completed] { completed->set_value(); }, options);
        const bool complete = completed->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        const long long completeMs = elapsed();
        client->cancel();
        const bool mapping = mappingFuture.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
        const auto result = client->getStunResult();
        std::cout << "complete=" << complete << "\nelapsed_ms=" << elapsed()
                  << "\nipx_type=" << static_cast<int>(client->getIPX().typeNAT()) << "\ndefect_firewall="
                  << (result.missingRouterFirewall ? (*result.missingRouterFirewall ? "1" : "0") : "-")
                  << "\nnat64_type=" << result.nat64Type() << "\nmapping_ms=" << (mapping ? mappingFuture.get() : -1)
                  << "\ncomplete_ms=" << completeMs << "\n"
                  << result;
    }
    std::cout.flush();
    telvo::TelvoIoServiceSingleton::cleanup();
    return 0;
}
