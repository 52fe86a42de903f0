/*
 * Collects the facts of one connection attempt and turns them into an encoded STATS packet. The
 * setters only store values; sendStatisticsMessage() has buildPacket() assemble the payloads,
 * init() encode them and keep the bytes, and then posts the message itself to the automata list.
 * From there the statistics automata reads the bytes through toBuffer() and messageBufferSize()
 * and the targets through basestationEndpoints(). Everything to be reported has to be set before
 * sendStatisticsMessage(), since later changes don't reach the encoded bytes.
 */
#include "statistics/client/statistics_message_client.h"

#include <boost/asio/ip/udp.hpp>

#include <cstring>
#include <sstream>

#include "base/log.h"
#include "comm/framing/rendezvous_stats.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payloadstats.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadversion.h"
#include "comm/packet/stats_info.h"
#include "framework/automatalist.h"
#include "framework/udpchannel.h"
#include "statistics/client/statistics_automata_client.h"
#include "util/buffer.h"
#include "util/programversion.h"
#include "util/telvoendpoint_impl.h"
#include "util/stun/stun_result.h"
#include "util/version.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

// The device's address as the IPv4 item carries it, when it has one: IPv4-mapped and
// IPv4-compatible IPv6 addresses count, the unspecified address and native IPv6 do not.
bool deviceIpv4(const boost::asio::ip::address& address, uint32_t& out) {
    // The conversion works on endpoints, so port 0 is only a filler and just the address is used
    // afterwards.
    const boost::asio::ip::address plain = UDPChannel::convertToIPv4EpIfPossible(UdpEndpoint(address, 0)).address();
    if (!plain.is_v4() || plain.to_v4().is_unspecified()) return false;
    out = plain.to_v4().to_uint();
    return true;
}

}  // namespace

boost::shared_ptr<StatisticsMessageClient> StatisticsMessageClient::create(const std::string& host,
                                                                           std::shared_ptr<AutomataList> list) {
    return boost::shared_ptr<StatisticsMessageClient>(new StatisticsMessageClient(host, std::move(list)));
}

// The reported duration counts from here unless setStartTime() replaces start_. The STUN result
// begins as a default object, so buildPacket() can pass it on even when none was set.
StatisticsMessageClient::StatisticsMessageClient(const std::string& host, std::shared_ptr<AutomataList> list)
    : UDPMessage(StatisticsAutomataClient::automataId(), AutomataId()),
      host_(host),
      start_(std::chrono::system_clock::now()),
      automataList_(std::move(list)),
      systemInfo_(std::make_shared<PayloadSystemInfo>()),
      stunResult_(new stun::StunResult()) {}

// Defined here, where stun::StunResult is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
StatisticsMessageClient::~StatisticsMessageClient() = default;

void StatisticsMessageClient::setStunResult(const stun::StunResult& result) { *stunResult_ = result; }

void StatisticsMessageClient::addSystemInfo(const std::shared_ptr<StatsInfo>& item) {
    systemInfo_->addSystemInfo(item);
}

void StatisticsMessageClient::setBasestationEndpoints(const std::vector<Endpoint>& endpoints) {
    basestationEndpoints_.clear();
    // The basestation takes reports over UDP: a gateway's TCP address or a WebSocket is no place for them.
    for (const Endpoint& e : endpoints) {
        // The cast gives null for endpoints that are not UDP. The rest go through
        // addBasestationEndpoint(), so its check for port 0 and unspecified addresses applies here
        // too.
        if (dynamic_cast<const endpoint::Udp*>(e.base()) != nullptr) addBasestationEndpoint(e.endpointUdp());
    }
}

void StatisticsMessageClient::addBasestationEndpoint(const UdpEndpoint& endpoint) {
    if (endpoint.port() == 0 || endpoint.address().is_unspecified()) return;
    basestationEndpoints_.push_back(Endpoint(endpoint));
}

// Encoding comes before the look at the output buffer, and members change only after both succeed,
// so a failed call leaves an earlier encoding in place.
bool StatisticsMessageClient::init(const std::shared_ptr<Packet>& packet) {
    if (!packet || !packet->encode() || !packet->getOBuffer()) return false;
    const OBufferOwner& out = *packet->getOBuffer();
    // The bytes are copied so that they don't depend on the packet, which is a temporary in
    // sendStatisticsMessage(). An empty encoding still gets a one-byte array, with encodedSize_ 0.
    boost::shared_array<uint8_t> bytes(new uint8_t[out.used() == 0 ? 1 : out.used()]);
    std::memcpy(bytes.get(), out.start(), out.used());
    encoded_ = bytes;
    encodedSize_ = out.used();
    return true;
}

// Although const, this changes the object behind systemInfo_: each call passes the STUN result to
// it again. That is one reason to send a report only once.
std::shared_ptr<Packet> StatisticsMessageClient::buildPacket(uint8_t event) const {
    auto packet = std::make_shared<Packet>(Header::STATS, tsi_);
    packet->insertPayload(std::make_shared<PayloadStats>(event));
    packet->insertPayload(std::make_shared<PayloadVersion>(ProgramVersion(ProgramVersion::CLIENT_PEER, Version())));
    packet->insertPayload(std::make_shared<PayloadSPId>(PayloadSPId::URL, host_));
    // The client id and the rendezvous statistics are left out entirely when they were not set.
    if (!clientId_.empty()) packet->insertPayload(std::make_shared<PayloadCPId>(PayloadSPId::MAIL, clientId_));
    if (rendezvousStats_) packet->insertPayload(std::make_shared<PayloadRendezvousStats>(rendezvousStats_));
    systemInfo_->addStunResult(*stunResult_);
    packet->insertPayload(systemInfo_);

    auto info = std::make_shared<PayloadConnectionInfo>();
    // Milliseconds from start_ to the building of the packet, not to its sending: an attempt begun
    // 1.5 seconds ago reports 1500.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start_).count();
    info->addConnectionInfo(std::make_shared<StatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_DURATION>>(
        static_cast<uint32_t>(elapsed)));
    info->addConnectionInfo(
        std::make_shared<StatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_TYPE>>(connectionType_));
    uint32_t deviceIp = 0;
    // Without rendezvous statistics, or with a device address that has no IPv4 form, the item is
    // omitted and not sent as 0.
    if (rendezvousStats_ && deviceIpv4(rendezvousStats_->deviceAddress, deviceIp)) {
        info->addConnectionInfo(
            std::make_shared<StatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_DEVICE_IP>>(deviceIp));
    }
    packet->insertPayload(info);
    return packet;
}

void StatisticsMessageClient::sendStatisticsMessage(uint8_t event) {
    // The encoding has to be complete before the message is posted, because the receiver reads the
    // stored bytes and builds nothing itself.
    if (!init(buildPacket(event))) {
        TLOG_ERROR << "Statistics report for " << host_ << " cannot be encoded";
        return;
    }
    // With a null list the report is encoded but goes nowhere. shared_from_this() relies on the
    // ownership set up by create().
    if (automataList_) automataList_->sendMessage(shared_from_this());
}

int32_t StatisticsMessageClient::messageBufferSize() { return static_cast<int32_t>(encodedSize_); }

// Hands out shared ownership of the stored bytes, not a copy, so a pending send can keep them
// alive; the pointer is null until init() has succeeded.
boost::shared_array<uint8_t> StatisticsMessageClient::toBuffer() { return encoded_; }

std::string StatisticsMessageClient::toString() const {
    std::ostringstream out;
    out << "StatisticsMessageClient " << host_;
    return out.str();
}

bool StatisticsMessageClient::isExecuted(boost::shared_ptr<Message>&, boost::shared_ptr<Automata>&) { return false; }

}  // namespace telvo
