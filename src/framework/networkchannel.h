#pragma once

// The sending side of the channels that talk to the network (UDP, WebSocket), the application's
// factory from received bytes to messages, and messages that can be encoded for the wire.

#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>

#include "framework/channel.h"
#include "util/telvoendpoint.h"

class Message;
namespace telvo {
class Packet;
}

class NetworkChannel : public Channel {
public:
    // Each returns true when the channel accepted the data for sending; the outcome of the send
    // itself is only logged.
    virtual bool canSendMessage(const telvo::Endpoint& endpoint) = 0;
    virtual bool sendMessage(const telvo::Endpoint& endpoint, const boost::shared_ptr<Message>& message) = 0;
    // The packet must have been encoded.
    virtual bool sendMessage(const telvo::Endpoint& endpoint, const std::shared_ptr<telvo::Packet>& packet) = 0;
    // Sends a copy: the caller's buffer may be reused at once.
    virtual bool sendMessage(const telvo::Endpoint& endpoint, const uint8_t* bytes, uint32_t length) = 0;
};

class SerializableMessage;

// The encoded bytes of a message handed to a channel's sendMessage: false, with the channel's
// error line, for an empty message, one that cannot encode itself, or a failed encoding.
bool encodeForSending(const NetworkChannel& channel, const boost::shared_ptr<Message>& message,
                      boost::shared_array<uint8_t>& bytes, uint32_t& length);

class NetworkMessageFactory {
public:
    virtual ~NetworkMessageFactory() = default;
    // One received datagram or frame as a message, or empty. The bytes are reused after the call:
    // a message copies what it keeps.
    virtual boost::shared_ptr<Message> createMessage(const uint8_t* bytes, std::size_t length,
                                                     telvo::Endpoint endpoint) = 0;
};

class SerializableMessage {
public:
    virtual ~SerializableMessage() = default;
    // Size of the encoded message; -1 when there is nothing to encode.
    virtual int32_t messageBufferSize() = 0;
    // The encoded message, empty when it cannot be built.
    virtual boost::shared_array<uint8_t> toBuffer() = 0;
};
