// Runs connects with a client peer from the namespace it is started in (so that the namespace's
// hosts file names the basestation) and, over the framing each connect's record makes, one
// device request per connect:
//   connect_probe <dir> <device id> <connects> [config line]...
// dir holds the certificates (ca.crt, user.crt, user.key) and the device's query definitions
// (queries.xml). Prints per connect "connect result <UDP|TCP|FAILURE> event <code>", after a
// UDP connect the rendezvous counters ("rendezvous Rendezvous stats. ..."), per call
// "call <n> type <connect result> ok <0|1> error <code> json <answer>", and after a successful
// connect "connect path state <n> null crypto <0|1> peer <UDP peer, if any>". Between calls it reads
// commands from standard input (the test changes the network in between), see below.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "app/client/impl/utelvo/rpc_manager.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/client/impl/utelvo/utelvo_framing_view.h"
#include "app/clientpeer/client_peer.h"
#include "app/common/connection/connection_data.h"
#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/framing/packet_framing.h"
#include "comm/framing/rendezvous_stats.h"
#include "comm/framing/transceiver.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/cryptohelper.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "unit/rpc/framing_link.h"
#include "util/topic/telvo_io_service.h"

namespace {

using namespace telvo;

const char* typeName(ConnectionData::connect_t type) {
    switch (type) {
    case ConnectionData::UDP:
        return "UDP";
    case ConnectionData::TCP:
        return "TCP";
    default:
        return "FAILURE";
    }
}

// Which path a connect took: its state (3: direct), whether its data goes unencrypted (the
// unencrypted local connect's suite) and where its UDP transceiver sends.
void describePath(const ClientPeerConnectData& data) {
    const auto crypto = data.cryptoHelper();
    const auto udp = std::dynamic_pointer_cast<TransceiverUDP>(data.transceiver());
    std::cout << "connect path state " << data.state() << " null crypto " << (crypto && crypto->hasNullCrypto()) << " peer ";
    if (udp) std::cout << udp->peer();
    std::cout << std::endl;
}

int run(int argc, char** argv) {
    const std::string pki = argv[1];
    const std::string deviceId = argv[2];
    const int connects = std::atoi(argv[3]);
    char pattern[] = "/tmp/telvo_connect_probe_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (!dir) return 1;
    {
        std::ofstream config(std::string(dir) + "/telvo_config.ini");
        for (int i = 4; i < argc; ++i) config << argv[i] << "\n";
    }
    const bool read = Configuration::instance->readConfigFile(dir, true, "");
    std::filesystem::remove_all(dir);
    if (!read) return 1;

    auto peer = ClientPeer::create("netns-connect", nullptr, nullptr, 0);
    peer->rootStore().insert(Certificate::createFromFile(pki + "/ca.crt", true));
    if (!peer->setCertificate(Certificate::createFromFileWithKey(pki + "/user.crt", pki + "/user.key", "", true))) return 1;
    int reason = 0;
    if (!peer->initialise(reason) || !peer->run()) {
        std::cout << "peer does not start " << reason << std::endl;
        return 1;
    }

    std::string lastType = "FAILURE";
    std::shared_ptr<Transceiver> transceiver;  // the last UDP connect's, for its rendezvous counters
    std::weak_ptr<Framing> lastFraming;
    auto cache = std::make_shared<UTelvoConnectionManager>();
    RpcSessionAccess access;
    access.connections = [cache] { return cache; };
    access.connect = [&](const std::string& host, std::shared_ptr<UTelvoLink>& link, int& error) {
        auto data = std::make_shared<ClientPeerConnectData>(nullptr, std::make_shared<ConnectionHandle>());
        const auto result = peer->connectTo(host, data);
        lastType = typeName(result);
        std::cout << "connect result " << lastType << " event " << data->eventCode() << std::endl;
        if (result == ConnectionData::FAILURE) {
            error = data->eventCode() ? data->eventCode() : 1;
            return false;
        }
        describePath(*data);
        transceiver = data->transceiver();
        auto framing = data->createFraming("netns-connect");
        if (!framing) {
            error = 1;
            return false;
        }
        auto packetFraming = std::dynamic_pointer_cast<PacketFraming>(framing);
        if (!packetFraming) {
            std::cout << "not a packet framing" << std::endl;
            error = 1;
            return false;
        }
        lastFraming = packetFraming;
        link = std::make_shared<test::FramingLink>(packetFraming);
        return true;
    };
    access.framingReadyWaitMs = 10000;
    RpcManager rpc(access);
    std::string message;
    std::ifstream queriesFile(pki + "/queries.xml");
    const std::string queries((std::istreambuf_iterator<char>(queriesFile)), std::istreambuf_iterator<char>());
    if (!rpc.setDefaultInterface(queries, message)) {
        std::cout << "bad interface " << message << std::endl;
        return 1;
    }
    for (int n = 0; n < connects; ++n) {
        // Between calls: "wait-closed" waits (at most 20 s) for the last framing to close by
        // itself, "next" goes on.
        std::string line;
        while (n > 0 && std::getline(std::cin, line) && line != "next") {
            if (line != "wait-closed") continue;
            const auto start = std::chrono::steady_clock::now();
            const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
            for (;;) {
                auto framing = lastFraming.lock();
                if (!framing || !framing->isOpen()) {
                    std::cout << "framing closed after "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count() << " ms"
                              << std::endl;
                    break;
                }
                if (elapsed() > std::chrono::seconds(20)) {
                    std::cout << "framing still open" << std::endl;
                    break;
                }
                framing.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (n > 0 && line != "next") break;
        std::string json;
        int error = 0;
        lastType = "NONE";
        const bool ok = rpc.invoke("telvo://" + deviceId + "/status.json?id=" + std::to_string(40 + n) + "&name=6869",
                                   json, error, message);
        std::string flat;
        for (char c : json) {
            if (c != '\n' && c != '\t' && c != ' ') flat += c;
        }
        if (transceiver) {
            if (auto stats = transceiver->rendezvousStats()) std::cout << "rendezvous " << *stats << std::endl;
            transceiver.reset();
        }
        std::cout << "call " << n << " type " << lastType << " ok " << ok << " error " << error << " json " << flat
                  << std::endl;
        // "connection <n> <P2P|TCP|...>": the type the session reports for the call's connection,
        // from the path its framing settled on (the connect result above is the path it offered).
        if (auto connection = cache->getConnection(deviceId)) {
            std::cout << "connection " << n << " " << connection->connectionType() << std::endl;
        }
    }
    peer->stop(false);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: connect_probe <pki dir> <device id> <connects> [config line]...\n";
        return 2;
    }
    // The library's log on standard output, for looking into a failing row.
    if (std::getenv("TELVO_CONNECT_PROBE_LOG")) {
        telvo::LogHandle(__FILE__, __LINE__, telvo::Log::LOG).installCout(true, __FILE__, __LINE__);
    }
    const int status = run(argc, argv);
    std::cout.flush();
    telvo::TelvoIoServiceSingleton::cleanup();
    return status;
}
