/*
 * Builds the framing that a connection will use from the parts the caller passes in. Client and
 * server requests share one private maker, which needs a working fallback transceiver and
 * otherwise returns an empty pointer, so their callers must check the result. The micro maker
 * takes whatever transceivers it can get and goes on to create the framing in every case. Each
 * path first derives one id, which labels its log lines and is handed to the objects it creates.
 */
#include "comm/framing/framing_factory.h"

#include <sstream>

#include "base/log.h"
#include "comm/framing/micro_local_framing.h"
#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/handshake/cryptohelper.h"

TELVO_LOG_MODULE(FRAMING);

namespace telvo {

std::string FramingFactory::makeId(const TSI& tsi, const std::string& name) {
    std::ostringstream id;
    id << tsi;
    if (!name.empty()) id << " " << name;
    return id.str();
}

std::shared_ptr<Framing> FramingFactory::createLocalMicroFraming(const std::shared_ptr<UTelvoConnection>& connection,
                                                                 const TSI& tsi, const std::string& name) {
    const std::string id = makeId(tsi, name);
    TLOG_INFO << id << " Connecting using Local Micro Framing";
    return FramingMicroLocal::create("ClientPeer", id, connection);
}

std::shared_ptr<Framing> FramingFactory::createClientFraming(const FramingInputs& inputs, const std::string& name) {
    return createFallbackFraming(inputs, name, true);
}

std::shared_ptr<Framing> FramingFactory::createServerFraming(const FramingInputs& inputs, const std::string& name) {
    return createFallbackFraming(inputs, name, false);
}

std::shared_ptr<Framing> FramingFactory::createFallbackFraming(const FramingInputs& inputs, const std::string& name,
                                                               bool client) {
    const std::string id = makeId(inputs.tsi, name);
    // The server's line has no blank after the id.
    const char* noTransceiver = client ? " No Transceiver created: fb=" : "No Transceiver created: fb=";
    // The digit ending the log line tells the two refusals apart: 0 when there was no fallback
    // connection to use, 1 when connections existed but no transceiver came of them.
    if (inputs.fallbacks.empty()) {
        TLOG_ERROR << id << noTransceiver << 0;
        return std::shared_ptr<Framing>();
    }
    std::shared_ptr<TransceiverFB> fallback = TransceiverFB::create(id, inputs.fallbacks, inputs.peerSupportsTags);
    if (!fallback) {
        TLOG_ERROR << id << noTransceiver << 1;
        return std::shared_ptr<Framing>();
    }
    TLOG_INFO << id << " Connecting using Standard Framing with " << (fallback->isTagSupported() ? "TAGs" : "no tags")
              << " and " << "TCP";
    // The fourth argument is the slot createMicroFraming fills with its UDP transceiver; it stays
    // null here, so the fallback is the only transceiver.
    return PacketFraming::create(id.c_str(), client, inputs.crypto, nullptr, fallback, inputs.statistics);
}

std::shared_ptr<Framing> FramingFactory::createMicroFraming(const FramingInputs& inputs, const std::string& name,
                                                            const std::shared_ptr<Transceiver>& udp) {
    const std::string id = makeId(inputs.tsi, name);
    if (inputs.crypto) inputs.crypto->setNextSequence(3);
    std::shared_ptr<Transceiver> fallback;
    // The condition already requires tag support, hence the literal true. A null result is no
    // refusal here: the framing is then created with udp alone.
    if (inputs.peerSupportsTags && !inputs.fallbacks.empty()) fallback = TransceiverFB::create(id, inputs.fallbacks, true);
    TLOG_INFO << id << " Connecting using Standard Framing with possibly direct connection and fallback";
    return PacketFraming::create(id.c_str(), true, inputs.crypto, udp, fallback, inputs.statistics);
}

}  // namespace telvo
