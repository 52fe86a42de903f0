#include "unit/stream/packet_framing_link.h"

#include "base/configuration.h"
#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "peers/device/device_data_phase.h"
#include "unit/framing/framing_fakes.h"
#include "unit/stream/stream_support.h"

#include "util/buffer.h"
#include "util/topic/telvo_io_service.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>

namespace telvo::streamtest {

namespace {
const TSI linkTsi(11, 22, 33);
constexpr uint16_t firstStreamTag = 4096;
constexpr uint16_t lastStreamTag = 8191;
constexpr uint16_t helloTag = 0xF0F0;

bool isStreamPacket(const peers::Bytes& bytes) {
    Header header;
    return header.decode(IBuffer(bytes.data(), static_cast<unsigned>(bytes.size()))) &&
           header.tag() >= firstStreamTag && header.tag() <= lastStreamTag;
}
}  // namespace

struct PacketFramingLink::Keys : test::CryptoPair {};

PacketFramingLink::PacketFramingLink(framing_hook_t onFraming, const std::string& address)
    : keys_(std::make_unique<Keys>()) {
    // Built-in defaults: the framings read their settings.
    Configuration::instance->readConfigFile("/nonexistent", true, "");
    // Served by the library's io threads, as the library's own UDP path is: a datagram's framing,
    // stream and acknowledgement are handled on the thread that received it.
    loop_ = std::make_unique<peers::UdpPeerLoop>(
        address, 0,
        [this](const peers::Bytes& b, const peers::UdpEndpoint& from) {
            data_->handle(b, from);
            return std::vector<peers::Datagram>();
        },
        TelvoIoServiceSingleton::instance());
    data_ = std::make_unique<peers::DeviceDataPhase>(
        [this](const TSI& tsi) {
            return tsi.cp == linkTsi.cp && tsi.sp == linkTsi.sp ? keys_->device : nullptr;
        },
        [this](const peers::Bytes& b, const peers::UdpEndpoint& to) {
            if (isStreamPacket(b)) {
                {
                    std::lock_guard<std::mutex> lock(filterMutex_);
                    if (filter_ && !filter_(streamIndex_++)) return;
                }
                ++streamSent_;
            }
            loop_->send(b, to);
        });
    if (onFraming) data_->onFraming(std::move(onFraming));
    loop_->start();
}

PacketFramingLink::~PacketFramingLink() {
    if (client_) client_->framingClose();
    loop_->stop();
    data_.reset();  // its framings still send through the loop while they close
    loop_.reset();
}

bool PacketFramingLink::connect(unsigned limitMs, const std::string& address) {
    auto transceiver = TransceiverUDP::create(
        "(11.22.33) client", true, peers::UdpEndpoint(boost::asio::ip::make_address(address), loop_->port()));
    if (!transceiver) return false;
    client_ = PacketFraming::create("(11.22.33) client", true, keys_->client, transceiver, nullptr, nullptr);
    if (!client_ || !waitFor([&] { return client_->connectionState() == 2; }, limitMs)) return false;
    // The device makes its framing on the client's first packet: a message on a tag it has no
    // handler for, repeated (the path may lose it) until the device has the connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    uint8_t hello = 0;
    while (!device()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Buffer out(&hello, 1);
        out.goTo(out.end());
        client_->send(out, helloTag, false, std::shared_ptr<Payload>());
        waitFor([&] { return device() != nullptr; }, 200);
    }
    return true;
}

std::shared_ptr<PacketFraming> PacketFramingLink::device() const {
    auto all = data_->framings();
    return all.empty() ? nullptr : all.front();
}

void PacketFramingLink::setDeviceStreamFilter(std::function<bool(uint64_t)> pass) {
    std::lock_guard<std::mutex> lock(filterMutex_);
    filter_ = std::move(pass);
    streamIndex_ = 0;
}

std::shared_ptr<PacketFraming> PacketFramingLink::lone() {
    test::CryptoPair keys;
    return PacketFraming::create("lone", true, keys.client, std::make_shared<test::FakeTransceiver>(5), nullptr,
                                 nullptr);
}

}  // namespace telvo::streamtest
