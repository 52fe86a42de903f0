/*
 * Forwards each call to the wrapped framing, which the view co-owns and calls without a null
 * check, so only the factory guards against an empty one.
 */
#include "app/client/impl/utelvo/utelvo_framing_view.h"

#include <cstdint>

#include "comm/framing/framing.h"

namespace telvo {

namespace {

// Clamps before the cast, because -1 converted directly to unsigned would become 4294967295, a
// time of about 49 days instead of none.
uint32_t milliseconds(int value) { return value > 0 ? static_cast<uint32_t>(value) : 0u; }

}  // namespace

std::shared_ptr<UTelvoFraming> UTelvoFramingView::of(std::shared_ptr<Framing> framing) {
    if (!framing) return nullptr;
    return std::make_shared<UTelvoFramingView>(std::move(framing));
}

UTelvoFramingView::UTelvoFramingView(std::shared_ptr<Framing> framing) : framing_(std::move(framing)) {}

bool UTelvoFramingView::isUnique() { return framing_->isUnique(); }

int UTelvoFramingView::framingType() { return framing_->framingType(); }

int UTelvoFramingView::sendRecv(unsigned char* buffer, unsigned bufferSize, unsigned requestLength,
                                unsigned& responseLength, int completeTimeoutMs, int retransmitIntervalMs) {
    return framing_->sendRecv(buffer, bufferSize, requestLength, responseLength, milliseconds(completeTimeoutMs),
                              milliseconds(retransmitIntervalMs));
}

}  // namespace telvo
