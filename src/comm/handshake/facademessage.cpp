/*
 * Lets the event core treat a handshake facade as a message: bytes for a channel, text for a log.
 * Both buffer methods ask the facade for its transmit buffer afresh; without a facade or buffer
 * they log an error and return -1 or an empty array.
 */
#include "comm/handshake/facademessage.h"

#include <cstring>
#include <ostream>
#include <sstream>

#include "base/log.h"
#include "comm/handshake/facade.h"
#include "comm/packet/packet.h"

TELVO_LOG_MODULE(FACADE);

FacadeMessage::FacadeMessage(const std::shared_ptr<telvo::Facade>& facade, const AutomataId& target)
    : Message(target, AutomataId()), facade_(facade) {}

FacadeMessage::~FacadeMessage() = default;

int32_t FacadeMessage::messageBufferSize() {
    auto buffer = facade_ ? facade_->getTransmitBuffer() : nullptr;
    if (!buffer) {
        TLOG_ERROR << "Could not get buffer from facade";
        return -1;
    }
    return static_cast<int32_t>(buffer->used());
}

boost::shared_array<uint8_t> FacadeMessage::toBuffer() {
    auto buffer = facade_ ? facade_->getTransmitBuffer() : nullptr;
    if (!buffer) {
        TLOG_ERROR << "Could not get buffer from facade";
        return boost::shared_array<uint8_t>();
    }
    // The caller gets its own copy, which carries no length; that comes from messageBufferSize().
    boost::shared_array<uint8_t> copy(new uint8_t[buffer->used()]);
    std::memcpy(copy.get(), buffer->start(), buffer->used());
    return copy;
}

void FacadeMessage::printCompact(std::ostream& os) const {
    // Needs a packet as well as a facade, since it prints the packet header; toString() is content
    // with the facade.
    if (facade_ && facade_->packet()) {
        os << telvo::PacketHdrPH(*facade_->packet(), false);
    } else {
        os << "<no facade yet> id=" << getAutomataId() << " zink=" << getZink();
    }
}

std::string FacadeMessage::toString() const {
    std::ostringstream os;
    if (facade_) {
        facade_->print(os);
    } else {
        os << "<no facade yet> id=" << getAutomataId() << " zink=" << getZink();
    }
    return os.str();
}
