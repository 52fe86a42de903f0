/*
 * Presents a Framing as an AbstractConnection. create() turns a finished connect record into an
 * adapter; after that, reads, writes and status questions go to the first framing, and its result
 * codes are translated into connection statuses or byte counts. A second framing, when given, adds
 * to the name and is closed along with the first by close(). A busy send and the wait before its
 * retry work as a pair through a token the adapter remembers.
 */
#include "app/common/connection/framing_connection_adapter.h"

#include <sstream>

#include "app/common/connection/connection_data.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(CONNECTION);

namespace telvo {

namespace {

// The longest a sendAll pause waits for the framing's send-ready signal before it tries again.
constexpr unsigned kSendReadyWaitMs = 100;

std::string address(const void* p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

}  // namespace

FramingConnectionAdapter::FramingConnectionAdapter(const std::shared_ptr<Framing>& framing, bool microDevice)
    : framing_(framing), microDevice_(microDevice) {
    setName(framing_->name());
    TLOG_TRACE << "Created framing connection adapter " << static_cast<const void*>(this)
               << ", udev=" << microDevice_;
}

FramingConnectionAdapter::FramingConnectionAdapter(const std::shared_ptr<Framing>& framing,
                                                   const std::shared_ptr<Framing>& second, bool microDevice)
    : framing_(framing), second_(second), microDevice_(microDevice) {
    // Puts the second framing's name first: a first framing named a and a second named b give
    // b=>a. Both pointers must be set, as they are dereferenced here.
    setName(second_->name() + "=>" + framing_->name());
    TLOG_TRACE << "Created framing connection adapter " << static_cast<const void*>(this)
               << ", udev=" << microDevice_;
}

FramingConnectionAdapter::~FramingConnectionAdapter() {
    const bool openBefore = framing_->isOpen();
    framing_->framingClose();
    const bool openAfter = framing_->isOpen();
    // Does not count as an owner, so the number logged after the reset is what others still hold;
    // 0 means the framing is gone.
    std::weak_ptr<Framing> watch = framing_;
    framing_.reset();
    TLOG_DEBUG << "Framing reset (isOpen:" << openBefore << "/" << openAfter << ") refcounts: " << watch.use_count();
    second_.reset();
}

int FramingConnectionAdapter::mapFramingToConnectionStatus(int framingResult) {
    switch (framingResult) {
        case Framing::OK:
            return CS_OK;
        case Framing::NONE_AVAIL:
            return CS_WOULD_BLOCK;
        case Framing::CLOSED:
            return CS_CLOSED;
        default:
            return CS_ERROR;
    }
}

bool FramingConnectionAdapter::create(std::shared_ptr<AbstractConnection>& out, ClientPeerConnectData& data) {
    // Takes the transceiver or legacy connection out of the record, so a refused record cannot
    // simply be tried again.
    const std::shared_ptr<Framing> framing = data.createFraming(std::string());
    // A refused connect is a failure whatever the connect automata wrote: success (0) or none
    // (-1) would read as a connection where there is none.
    auto refuse = [&data] {
        if (data.eventCode() <= 0) data.setEventCode(Event::CONNECTION_ERROR);
        return false;
    };
    if (!framing) return refuse();
    // Tested separately because createFraming() can return a client framing in U_NONE. That
    // framing is dropped on return, and out is not touched.
    if (data.state() == ClientPeerConnectData::U_NONE) {
        TLOG_ERROR << "only micro devices supported";
        return refuse();
    }
    if (TLOG_ENABLED(LogMask::trace)) {
        std::ostringstream printed;
        data.print(printed);
        TLOG_TRACE << "Creating framing based on connection data (udev=" << 1 << "): " << printed.str();
    }
    auto adapter = std::make_shared<FramingConnectionAdapter>(framing, true);
    const MicroInfo info = data.deviceInfo();
    std::string value;
    if (info.getInfo(MicroInfo::VERSION, value)) adapter->setMicroVersion(value);
    if (info.getInfo(MicroInfo::URL, value)) {
        adapter->setCustomUrl(value);
        TLOG_INFO << "Using device custom html dd url '" << value << "'";
    } else {
        TLOG_DEBUG << "No custom url override from device";
    }
    out = adapter;
    return true;
}

int FramingConnectionAdapter::getReceiveStatus(int wait) {
    // Divides by 1000 for a millisecond wait, rounding down: 2500 gives 2 and 999 gives 0. A
    // negative wait gives 0 instead of wrapping to a huge unsigned value.
    const unsigned waitMs = wait > 0 ? unsigned(wait / 1000) : 0u;
    return mapFramingToConnectionStatus(framing_->getReceiveStatus(waitMs));
}

int FramingConnectionAdapter::receive(char* buffer, unsigned size, unsigned& received, uint16_t* tag,
                                      std::ostream* /*stream*/) {
    Buffer reader(reinterpret_cast<uint8_t*>(buffer), size);
    uint16_t local = 0;
    // Without a caller's tag the value goes into a local and is lost. The byte count is set to 0
    // unless the result is OK, so a failed read leaves no stale count.
    const Framing::result_t result = framing_->recv(reader, tag != nullptr ? *tag : local, 0, nullptr);
    received = result == Framing::OK ? reader.used() : 0;
    return mapFramingToConnectionStatus(result);
}

int FramingConnectionAdapter::send(const char* data, int length, uint16_t* tag) {
    TLOG(LogMask::trffc) << "send(), this=" << desc() << ", len=" << length;
    // Must come before the cast below, where a length of -1 would become 4294967295.
    if (length < 0) {
        TLOG_ERROR << "A framing error occurred when sending, ok was " << Framing::INV_OP;
        return -1;
    }
    Buffer writer(reinterpret_cast<uint8_t*>(const_cast<char*>(data)), unsigned(length));
    writer.goTo(writer.end());
    // Taken before the attempt, so that a ready signal raised between a busy result and
    // waitBeforeRetry() is not already covered by the token and missed by the wait.
    busyToken_.store(framing_->sendReadyToken());
    const Framing::result_t result =
        framing_->send(writer, tag != nullptr ? *tag : uint16_t(0), false, std::shared_ptr<Payload>());
    TLOG(LogMask::user2) << "send, res: " << result;
    switch (result) {
        case Framing::OK:
            return length;
        case Framing::SEND_BUSY:
            return 0;
        case Framing::CLOSED:
            TLOG_ERROR << "Framing was closed prior to sending " << address(this);
            return -1;
        default:
            TLOG_ERROR << "A framing error occurred when sending, ok was " << result;
            return -1;
    }
}

void FramingConnectionAdapter::waitBeforeRetry(unsigned /*attempt*/) {
    framing_->waitSendReady(busyToken_.load(), kSendReadyWaitMs);
}

bool FramingConnectionAdapter::close() {
    TLOG_DEBUG << "CLOSE " << desc();
    AbstractConnection::close();
    bool closed = framing_->framingClose() == Framing::CLOSED;
    // framingClose() stands left of && so the second framing is closed even when the first did not
    // report CLOSED. The result is true only if both did.
    if (second_) closed = (second_->framingClose() == Framing::CLOSED) && closed;
    return closed;
}

bool FramingConnectionAdapter::forceClose() { return close(); }

bool FramingConnectionAdapter::closeRead() { return true; }

// Closing the write side closes the whole framing, so reading ends too, whereas closeRead()
// changes nothing.
bool FramingConnectionAdapter::closeWrite() { return close(); }

bool FramingConnectionAdapter::isClosed() { return framing_->isClosed(); }

bool FramingConnectionAdapter::isWriteable() { return !framing_->isClosed(); }

bool FramingConnectionAdapter::isOpen() { return framing_->isOpen(); }

bool FramingConnectionAdapter::isOtherPeerMicroDevice() {
    TLOG_TRACE << "isOtherPeerMicroDevice() returns " << (microDevice_ ? 1 : 0);
    return microDevice_;
}

bool FramingConnectionAdapter::sendAndReceive(char*, unsigned, unsigned, unsigned&, unsigned, unsigned, int&, int&) {
    // No return statement follows in this bool method, so the macro has to stop control here.
    TELVO_FATAL_STOP("Never here point reached: "
                     << "framing() always used");
}

}  // namespace telvo
