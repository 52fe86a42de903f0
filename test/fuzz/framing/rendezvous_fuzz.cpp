// A client's rendezvous fed a sequence of datagrams over loopback, from the device's announced
// address and from a stranger's address, before the device's own step 2 concludes it. Whatever
// arrives, nothing may crash or leak, and the rendezvous never concludes with the stranger.
//
// The input is a list of records: one selector byte, one length byte, then that many bytes
// (shorter at the end of the input). Selector bit 0: sent by the stranger instead of the device;
// bit 1: the bytes go out raw; otherwise they build a rendezvous packet: identifier (bit 2 set:
// another connection's), step (first byte), an echo endpoint (next six bytes).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/configuration.h"
#include "comm/framing/rendezvous.h"
#include "comm/packet/packet.h"
#include "framework/telvo_udp_socket.h"
#include "util/ipxdata.h"
#include "util/topic/telvo_io_service.h"

namespace {

using namespace telvo;
using Udp = boost::asio::ip::udp;

constexpr uint32_t kTsiSP = 0x5150A001;

void loadConfiguration() {
    static bool loaded = [] {
        char dir[] = "/tmp/telvo-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        Configuration::instance->readConfigFile(dir, true, "");
        return true;
    }();
    (void)loaded;
}

struct Completion {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    boost::system::error_code result;
};

struct Ends {
    boost::asio::io_context io;
    Udp::socket device{io, Udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    Udp::socket stranger{io, Udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.2"), 0)};
};

Ends& ends() {
    static Ends e;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    loadConfiguration();
    Ends& e = ends();
    const Udp::endpoint deviceEndpoint = e.device.local_endpoint();

    auto mainSocket = std::make_shared<telvo::udp::socket>(TelvoIoServiceSingleton::instancePtr());
    boost::system::error_code ec;
    mainSocket->open_ipv4(ec);
    if (!ec) mainSocket->bind_port(0, ec);
    if (ec) std::abort();
    const Udp::endpoint client(boost::asio::ip::address_v4::loopback(), mainSocket->local_endpoint(ec).port());

    auto completion = std::make_shared<Completion>();
    auto rendezvous = std::make_shared<Rendezvous>("fuzz", kTsiSP);
    // The device is announced by its private endpoint only: no spraying, no extra sockets.
    const Udp::endpoint unset(boost::asio::ip::address_v4::any(), 0);
    rendezvous->asyncConnect(mainSocket, IPXdata(client, client, 0), IPXdata(deviceEndpoint, unset, 0),
                             [completion](const boost::system::error_code& result) {
                                 std::lock_guard<std::mutex> lock(completion->mutex);
                                 completion->done = true;
                                 completion->result = result;
                                 completion->changed.notify_all();
                             });

    const uint8_t* p = data;
    size_t n = size;
    for (int records = 0; n > 0 && records < 64; ++records) {
        const uint8_t selector = *p++;
        --n;
        const size_t length = n > 0 ? std::min<size_t>(*p, n - 1) : 0;
        if (n > 0) {
            ++p;
            --n;
        }
        std::vector<uint8_t> bytes(p, p + length);
        p += length;
        n -= length;
        Udp::socket& from = (selector & 1) != 0 ? e.stranger : e.device;
        if ((selector & 2) != 0) {
            from.send_to(boost::asio::buffer(bytes), client, 0, ec);
            continue;
        }
        const uint16_t step = bytes.empty() ? 0 : bytes[0];
        Udp::endpoint echo = unset;
        if (bytes.size() >= 7) {
            echo = Udp::endpoint(boost::asio::ip::address_v4((uint32_t(bytes[1]) << 24) | (uint32_t(bytes[2]) << 16) |
                                                             (uint32_t(bytes[3]) << 8) | bytes[4]),
                                 static_cast<uint16_t>((bytes[5] << 8) | bytes[6]));
        }
        auto packet = Rendezvous::makePacket((selector & 4) != 0 ? kTsiSP + 1 : kTsiSP, step, client, echo, 0);
        if (!packet) continue;
        const auto& out = *packet->getOBuffer();
        from.send_to(boost::asio::buffer(out.start(), out.used()), client, 0, ec);
    }
    // The device's own step 2, read after everything above.
    if (auto last = Rendezvous::makePacket(kTsiSP, 2, client, unset, 0)) {
        const auto& out = *last->getOBuffer();
        e.device.send_to(boost::asio::buffer(out.start(), out.used()), client, 0, ec);
    }
    {
        std::unique_lock<std::mutex> lock(completion->mutex);
        if (!completion->changed.wait_for(lock, std::chrono::seconds(5), [&] { return completion->done; })) std::abort();
    }
    if (!completion->result) {
        // Concluded: only with the device's address.
        if (rendezvous->peerEndpoint().address() != deviceEndpoint.address()) std::abort();
    }
    rendezvous->cancel();
    mainSocket->close(ec);
    // Drain what the device and the stranger were sent back.
    for (Udp::socket* s : {&e.device, &e.stranger}) {
        s->non_blocking(true, ec);
        std::vector<uint8_t> sink(2048);
        Udp::endpoint sender;
        while (s->receive_from(boost::asio::buffer(sink), sender, 0, ec) > 0 && !ec) {
        }
    }
    return 0;
}
