/*
 * Joins a simulated device and a data phase on one socket. A datagram other than a discovery
 * request is first noted if it is a connect, then offered to the data phase, and falls to the
 * device's own connect dialogue when not taken. The kind of connect noted for a client part later
 * decides which keys the data phase gets for it.
 */
#include "peers/local_device/local_data_phase.h"

#include <algorithm>

#include "base/configuration.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/local_connection/lc_packet_util.h"
#include "comm/packet/packet.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"

namespace telvo::sim {

LocalDataDevice::LocalDataDevice(LocalDeviceOptions options) : serverPart_(options.serverPeerPart) {
    data_ = std::make_unique<peers::DeviceDataPhase>(
        [this](const TSI& tsi) { return keys(tsi); },
        [this](const peers::Bytes& b, const peers::UdpEndpoint& to) {
            // A framing of the data phase may still close (its keep-alive time-out runs on the
            // shared io service) while this device goes: what it sends then goes nowhere.
            std::lock_guard<std::mutex> lock(sendMutex_);
            if (device_) device_->sendDatagram(b, to);
        });
    // The hook is in place before the device is built, because the device's thread starts in its
    // constructor and may deliver a datagram at once. noteConnect() runs ahead of handle() so that
    // keys() already knows the client part.
    options.dataPhase = [this](const std::vector<uint8_t>& b, const boost::asio::ip::udp::endpoint& from) {
        noteConnect(b);
        std::lock_guard<std::mutex> lock(dataMutex_);
        return data_ && data_->handle(b, from);
    };
    auto device = std::make_unique<LocalDevice>(std::move(options));
    std::lock_guard<std::mutex> lock(sendMutex_);
    device_ = std::move(device);
}

LocalDeviceOptions LocalDataDevice::keyed(const std::string& id, const char* keyId, const char* key, bool unencrypted) {
    LocalDeviceOptions options;
    options.id = id;
    if (unencrypted) options.items[MicroInfo::LOCAL_CONNECTION] = "1";
    options.items[MicroInfo::LOCAL_CONNECTION_PSK] = "1";
    LocalConnectionPsk psk;
    std::copy(keyId, keyId + psk.keyId.size(), psk.keyId.begin());
    std::copy(key, key + psk.key.size(), psk.key.begin());
    options.psk = psk;
    return options;
}

LocalDataDevice::~LocalDataDevice() {
    // The data phase goes first, while its closing framings can still send through the device;
    // the device's thread no longer hands it datagrams once it is taken out.
    std::unique_ptr<peers::DeviceDataPhase> data;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        // Taking the lock waits for a datagram still inside handle(); later ones find data_ empty
        // and go to the device's own dialogue.
        data.swap(data_);
    }
    data.reset();
    std::unique_ptr<LocalDevice> device;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        device.swap(device_);
    }
    // Outside the lock because this joins the device's thread; a late sender gets sendMutex_ at
    // once and finds device_ empty.
    device.reset();
}

void LocalDataDevice::noteConnect(const std::vector<uint8_t>& bytes) {
    auto packet = Packet::create(BufAccess(bytes.data(), static_cast<unsigned>(bytes.size())));
    if (!packet->isHeaderValid() || packet->isException()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A later connect with the same client part replaces the earlier kind: U_CONNECT and then
    // U_CONNECT_PSK from part 7 leave connects(false) at 0 and connects(true) at 1.
    if (packet->type() == LCPacketUtil::U_CONNECT) keyed_[packet->tsiCP()] = false;
    if (packet->type() == LCPacketUtil::U_CONNECT_PSK) keyed_[packet->tsiCP()] = true;
}

std::shared_ptr<CryptoHelper> LocalDataDevice::keys(const TSI& tsi) {
    bool keyed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = keyed_.find(tsi.cp);
        if (tsi.sp != serverPart_ || it == keyed_.end()) return nullptr;
        keyed = it->second;
    }
    if (keyed) {
        // Null until a U_VERIFY was accepted. The device holds one data context, the latest,
        // whatever the client part.
        const auto context = device_->dataContext();
        return context ? CryptoHelper::createHelper(context, TSI(tsi.cp, tsi.sp, 0), 2) : nullptr;
    }
    auto context = CryptoContext::create();
    context->setDataMode(CryptoContext::CRYPT_W_NULL_DATA);
    return CryptoHelper::createHelper(context, TSI(tsi.cp, tsi.sp, 0),
                                      Configuration::instance->protocolInitiatorVersion(false));
}

size_t LocalDataDevice::connects(bool keyed) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& k : keyed_) n += k.second == keyed ? 1 : 0;
    return n;
}

}  // namespace telvo::sim
