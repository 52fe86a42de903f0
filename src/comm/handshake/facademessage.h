#pragma once

// An outgoing handshake message on its way through the event core: the facade, the peer's
// endpoint, and the encoded packet a network channel sends.

#include <iosfwd>
#include <memory>
#include <string>

#include "framework/message.h"
#include "framework/networkchannel.h"
#include "util/telvoendpoint.h"

namespace telvo {
class Facade;
}

class FacadeMessage : public Message, public SerializableMessage {
public:
    // An empty target: the message goes to the network, not to an automata.
    FacadeMessage(const std::shared_ptr<telvo::Facade>& facade, const AutomataId& target);
    ~FacadeMessage() override;

    std::string toString() const override;
    virtual telvo::Endpoint getEndpoint() const { return endpoint_; }
    virtual void setEndpoint(const telvo::Endpoint& endpoint) { endpoint_ = endpoint; }
    int32_t messageBufferSize() override;
    boost::shared_array<uint8_t> toBuffer() override;
    virtual void printCompact(std::ostream& os) const;

    void setFacade(const std::shared_ptr<telvo::Facade>& facade) { facade_ = facade; }
    const std::shared_ptr<telvo::Facade>& getFacade() const { return facade_; }

private:
    std::shared_ptr<telvo::Facade> facade_;
    telvo::Endpoint endpoint_;
};
