/*
 * Gives the handshake code a uniform view of the packet a facade holds: the encoded buffer to
 * send, the retransmission interval, a notification or SP id found in it, and a printable form.
 * The accessors cope with a facade that has no packet and then return false or an empty pointer.
 * factoryProbe builds a ready facade around the answer to a probe.
 */
#include "comm/handshake/facade.h"

#include <algorithm>
#include <ostream>
#include <typeinfo>

#include "base/log.h"
#include "comm/handshake/facadecontext.h"
#include "comm/packet/payload.h"
#include "util/buffer_printers.h"

TELVO_LOG_MODULE(FACADE);

namespace telvo {

Facade::~Facade() = default;

bool Facade::isRetransmitable(const FacadeContext& context, uint32_t& interval, uint32_t* count) const {
    // interval and count are left alone when the facade isn't retransmittable, so the caller may
    // use interval only after true.
    if (retransmittable_) interval = context.jitteredInterval(count);
    return retransmittable_;
}

std::shared_ptr<OBufferOwner> Facade::getTransmitBuffer() const {
    return packet_ ? packet_->getEncodedBuffer() : std::shared_ptr<OBufferOwner>();
}

bool Facade::getNotification(uint32_t& code, BufAccess& data) const {
    if (!packet_) return false;
    std::shared_ptr<Payload> container;
    std::shared_ptr<Payload> notify = packet_->getPayload(Payload::NOTIFY, container);
    // A notification found inside another payload is refused; only one at the top level of the
    // packet counts. getSPId makes no such distinction.
    if (!notify || container) return false;
    unsigned n = 0;
    const uint8_t* bytes = nullptr;
    if (!notify->getNotification(code, n, bytes)) return false;
    data = BufAccess(bytes, n);
    return true;
}

bool Facade::getSPId(int& type, std::string& id) const {
    if (!packet_) return false;
    std::shared_ptr<Payload> container;
    std::shared_ptr<Payload> p = packet_->getPayload(Payload::SP_ID, container);
    return p && p->getSPId(type, id);
}

namespace {
class FacadeImplProbe : public FacadeImpl {
public:
    bool flag_ = false;
};
}  // namespace

std::shared_ptr<Facade> Facade::factoryProbe(const std::shared_ptr<Packet>& probe) {
    if (!probe) return std::shared_ptr<Facade>();
    auto answer = std::make_shared<Packet>(2, *probe, uint64_t(0));
    // Encoded here, so a facade is returned only if its answer has been built and
    // getTransmitBuffer has something to hand out.
    if (!answer->encode()) return std::shared_ptr<Facade>();
    auto facade = std::make_shared<FacadeImplProbe>();
    facade->setPacket(answer);
    return facade;
}

void Facade::print(std::ostream& os) const {
    // The type and state lines appear at debug level, or when there is no packet and they are all
    // there is to print.
    if (!packet_ || TLOG_ENABLED(LogMask::debug)) {
        os << "Facade: " << typeid(const Facade*).name() << " in state: " << stateText_;
        if (packet_) {
            os << "\n" << std::string(80, '-') << "\n";
        } else {
            os << " (length(pck)=0)";
        }
    }
    // Only the header: a handshake packet opened with keys may hold key material.
    if (packet_) os << PacketHdrPH(*packet_, false);
}

std::ostream& operator<<(std::ostream& os, const Facade& facade) {
    facade.print(os);
    return os;
}

void FacadeReceiver::print(std::ostream& os) const {
    if (packet()) {
        // Prints the packet's address rather than its contents; the cast selects the stream's
        // pointer output.
        os << static_cast<const void*>(packet().get());
    } else {
        os << "FacadeReceiver: someone removed out packet";
    }
}

}  // namespace telvo
