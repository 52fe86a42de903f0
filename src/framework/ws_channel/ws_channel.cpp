/*
 * Reads WebSocket connections in a loop and sends packets back over them. startReading() creates a
 * Reader, and from then on the pending receive is what owns it: each completion passes one message
 * to the factory and the automata list, then posts the next receive with the same Reader. When a
 * receive fails, none follows, the Reader is released and the endpoints made from it stop
 * resolving. Sending depends on this, as it finds its connection only through such an endpoint.
 */
#include "framework/ws_channel/ws_channel.h"

#include <cstring>
#include <exception>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/packet.h"
#include "comm/websocket/client/websocket_connection.h"
#include "framework/automatalist.h"
#include "framework/message.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

// One connection being read. The endpoints of its messages hold the connection through
// `reference` weakly: once reading has ended they name nothing, and sends to them are refused.
struct WSChannel::Reader {
    // `reference` gives a std-owned connection a boost count of its own. Its deleter destroys
    // nothing but resets `keep`. The explicit reset matters because weak pointers in endpoints
    // keep the deleter object itself in memory, and the connection would otherwise stay alive with
    // it.
    Reader(const std::shared_ptr<WebsocketConnection>& c, ReadEndHandler end)
        : connection(c),
          reference(c.get(), [keep = c](WebsocketConnection*) mutable { keep.reset(); }),
          onEnd(std::move(end)) {}

    std::shared_ptr<WebsocketConnection> connection;
    boost::shared_ptr<WebsocketConnection> reference;
    Endpoint endpoint;
    ReadEndHandler onEnd;
};

WSChannel::WSChannel(std::shared_ptr<AutomataList> list, std::shared_ptr<NetworkMessageFactory> factory)
    : automataList_(std::move(list)), factory_(std::move(factory)) {}

WSChannel::~WSChannel() = default;

bool WSChannel::canSendMessage(const Endpoint&) { return false; }

bool WSChannel::sendMessage(const Endpoint& endpoint, const boost::shared_ptr<Message>& message) {
    boost::shared_array<uint8_t> buffer;
    uint32_t size = 0;
    if (!encodeForSending(*this, message, buffer, size)) return false;
    if (traceSends()) {
        TLOG_TRACE << "Sending message to ep " << endpoint;
    }
    return sendMessage(endpoint, buffer.get(), size);
}

bool WSChannel::sendMessage(const Endpoint& endpoint, const std::shared_ptr<Packet>& packet) {
    if (!packet || !packet->getOBuffer()) return false;
    const OBufferOwner& out = *packet->getOBuffer();
    return sendMessage(endpoint, out.start(), out.used());
}

bool WSChannel::sendMessage(const Endpoint& endpoint, const uint8_t* bytes, uint32_t length) {
    // Empty once the Reader is gone. While held, it keeps the connection alive for this call.
    const boost::shared_ptr<WebsocketConnection> connection = endpoint.websocketConnection();
    if (!connection || (bytes == nullptr && length != 0)) return false;
    // The send completes after this method has returned, when the caller's bytes may be gone.
    std::shared_ptr<uint8_t[]> copy(new uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(copy.get(), bytes, length);
    // The outcome is the transport's business; the completion only keeps channel and bytes alive.
    boost::shared_ptr<WSChannel> self = shared_from_this();
    connection->asyncSendPacket(copy.get(), length,
                                [self, copy](const boost::system::error_code& error) {
                                    if (error) {
                                        TLOG_DEBUG << self->getName() << ": send failed: " << error.message();
                                    }
                                });
    // Means the bytes were handed to the connection; a later failure shows up only in the debug
    // log.
    return true;
}

Endpoint WSChannel::startReading(const std::shared_ptr<WebsocketConnection>& connection, ReadEndHandler onEnd) {
    if (!connection) return Endpoint();
    auto reader = std::make_shared<Reader>(connection, std::move(onEnd));
    // Set before the first receive, because each message is created with this endpoint. It refers
    // weakly to both connection and channel, so a stored endpoint keeps neither alive.
    reader->endpoint = Endpoint(boost::weak_ptr<WebsocketConnection>(reader->reference),
                                boost::weak_ptr<NetworkChannel>(shared_from_this()));
    const Endpoint endpoint = reader->endpoint;
    receiveNext(reader);
    return endpoint;
}

// Each receive has a buffer of its own, held by the handler together with the channel and the
// Reader.
void WSChannel::receiveNext(const std::shared_ptr<Reader>& reader) {
    std::shared_ptr<uint8_t[]> buffer(new uint8_t[kReceiveBufferSize]);
    boost::shared_ptr<WSChannel> self = shared_from_this();
    reader->connection->asyncRecvPacket(buffer.get(), kReceiveBufferSize,
                                        [self, reader, buffer](const boost::system::error_code& error, uint32_t n) {
                                            self->messageReceived(error, n, reader, buffer);
                                        });
}

void WSChannel::messageReceived(const boost::system::error_code& error, uint32_t received,
                                const std::shared_ptr<Reader>& reader, const std::shared_ptr<uint8_t[]>& buffer) {
    TLOG_TRACE << getName() << "::onMessage";
    if (error) {
        // A connection nobody reads any more would only hold its peer until a time limit:
        // close it, and tell whoever waits on it why.
        TLOG_TRACE << getName() << " stop receiving more messages: " << error.message();
        reader->connection->close();
        // Empty for connections read by the server channel. The connection is already closed when
        // the handler runs, and a standard exception from it is logged rather than passed on to
        // the io thread.
        if (reader->onEnd) {
            try {
                reader->onEnd(error);
            } catch (const std::exception& e) {
                TLOG_ERROR << getName() << ": end of reading handler failed: " << e.what();
            }
        }
        return;
    }
    // A message whose handling throws is dropped; the loop goes on.
    try {
        // Without a factory, messages are discarded but reading goes on, so the end of the
        // connection is still noticed.
        if (factory_) {
            boost::shared_ptr<Message> message = factory_->createMessage(buffer.get(), received, reader->endpoint);
            if (message && automataList_) automataList_->sendMessage(message);
        }
    } catch (const std::exception& e) {
        TLOG_ERROR << getName() << ": message dropped: " << e.what();
    }
    receiveNext(reader);
}

}  // namespace telvo
