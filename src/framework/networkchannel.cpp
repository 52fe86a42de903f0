/*
 * Turns a message into wire bytes for a channel, logging under that channel's name when it cannot.
 */
#include "framework/networkchannel.h"

#include "base/log.h"
#include "framework/message.h"

TELVO_LOG_MODULE(MESSAGE);

bool encodeForSending(const NetworkChannel& channel, const boost::shared_ptr<Message>& message,
                      boost::shared_array<uint8_t>& bytes, uint32_t& length) {
    if (!message) {
        TLOG_ERROR << channel.getName() << ": Got null message";
        return false;
    }
    // Message and SerializableMessage are unrelated bases, so only a dynamic cast can cross from
    // one to the other within an object deriving from both.
    auto* serializable = dynamic_cast<SerializableMessage*>(message.get());
    if (serializable == nullptr) {
        TLOG_ERROR << channel.getName() << ": Received message of wrong type (not FacadeMessage): "
                   << static_cast<const void*>(message.get());
        return false;
    }
    const int32_t size = serializable->messageBufferSize();
    bytes = serializable->toBuffer();
    if (!bytes || size < 0) {
        TLOG_ERROR << channel.getName() << ": Error creating buffer for UDP message - or out of memory (" << size
                   << " bytes) sending UDPMessage";
        return false;
    }
    // Reached only with a non-negative size, so the conversion keeps its value; on failure length
    // is left untouched.
    length = static_cast<uint32_t>(size);
    return true;
}
