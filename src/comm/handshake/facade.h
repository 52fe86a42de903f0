#pragma once

// One handshake message, sent or received, and the check every received handshake packet goes
// through before a message reads its payloads.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "comm/packet/packet.h"
#include "util/buffer.h"
#include "util/object_tracker.h"

namespace telvo {

class FacadeContext;
class FacadeContextCO_CP_SP;

class Facade {
public:
    Facade() = default;
    virtual ~Facade();
    Facade(const Facade&) = delete;
    Facade& operator=(const Facade&) = delete;

    virtual void print(std::ostream& os) const;

    // The flag; when set also the context's jittered interval and transmission count.
    bool isRetransmitable(const FacadeContext& context, uint32_t& interval, uint32_t* count = nullptr) const;
    void setRetransmitable(bool on) { retransmittable_ = on; }
    std::shared_ptr<OBufferOwner> getTransmitBuffer() const;
    // A NOTIFY carried in the clear (one inside a CRYPTO payload does not count).
    bool getNotification(uint32_t& code, BufAccess& data) const;
    bool getSPId(int& type, std::string& id) const;
    static std::shared_ptr<Facade> factoryProbe(const std::shared_ptr<Packet>& probe);

    const std::shared_ptr<Packet>& packet() const { return packet_; }
    void setPacket(const std::shared_ptr<Packet>& packet) { packet_ = packet; }
    void setStateText(const std::string& text) { stateText_ = text; }
    const std::string& stateText() const { return stateText_; }

private:
    std::shared_ptr<Packet> packet_;
    bool retransmittable_ = false;
    std::string stateText_;
    ObjectTracker tracker_{"telvo::Facade"};
};

class FacadeImpl : public Facade {
public:
    // Accepts a received packet for the context: readable, valid, of the expected type and
    // direction and with the expected sequence number. With `verify` (its size on entry: the
    // hash size) it receives the bytes before the hash when the packet carries a VERIFY.
    bool receivePck(FacadeContext& context, const std::shared_ptr<Packet>& packet, uint8_t expectType, bool expectR,
                    BufAccess* verify = nullptr);
    bool validReceived() const { return valid_; }

protected:
    void setValid(bool valid) { valid_ = valid; }

private:
    bool valid_ = false;
};

// The basestation's forward of a received packet: a copy with the controller part set, or its
// own refusal when the client asked for a device it does not know.
class FacadeSender : public Facade {
public:
    FacadeSender(FacadeContextCO_CP_SP& context, const std::shared_ptr<Packet>& received);
    bool transferPacket(const std::shared_ptr<Packet>& received);
};

class FacadeReceiver : public Facade {
public:
    explicit FacadeReceiver(const std::shared_ptr<Packet>& received) { setPacket(received); }
    void print(std::ostream& os) const override;
};

std::ostream& operator<<(std::ostream& os, const Facade& facade);

}  // namespace telvo
