#pragma once

// Messages that carry a UDP peer endpoint and can be encoded for the wire.

#include <iosfwd>

#include "framework/message.h"
#include "framework/networkchannel.h"
#include "util/telvoendpoint.h"

class UDPMessage : public Message, public SerializableMessage {
public:
    UDPMessage(const AutomataId& target, const AutomataId& zink);
    ~UDPMessage() override;

    virtual void printCompact(std::ostream& out);
    // A UDP endpoint bound to no channel.
    virtual telvo::Endpoint getEndpoint();
    // Keeps the endpoint's UDP address and port.
    virtual void setEndpoint(const telvo::Endpoint& endpoint);
    void setEndpoint(const telvo::UdpEndpoint& endpoint);
    telvo::UdpEndpoint getUdpEndpoint() const;
    // Same family, address (and scope for IPv6) and port.
    bool endPointEquals(const telvo::Endpoint& endpoint) const;

private:
    telvo::Endpoint endpoint_;
};

class UDPMessageType {
public:
    explicit UDPMessageType(boost::shared_ptr<UDPMessage> message) : message_(std::move(message)) {}
    const boost::shared_ptr<UDPMessage>& message() const { return message_; }

private:
    boost::shared_ptr<UDPMessage> message_;
};
