/*
 * Carries the window bytes of a stream packet without reading them. A payload is filled once, by a
 * constructor, and its state tells whether that worked; encode(), getWindowInfo() and print() then
 * work on window_. How the bytes are printed is a process-wide choice shared by all payloads.
 */
#include "comm/packet/payloadwindow.h"

#include <atomic>
#include <ostream>

#include "base/log.h"
#include "util/buffer_printers.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {
// Atomic because one thread may replace the printer while another prints. It is never null, since
// setPrinter() puts the default in place of null.
std::atomic<PayloadWindow::printer_t> windowPrinter{&PayloadWindow::defaultPrinter};
}  // namespace

PayloadWindow::PayloadWindow(const uint8_t* data, unsigned length)
    : Payload(WINDOW, 0, HEADER_LENGTH + length, CREATED) {
    if (data != nullptr && length > 0) {
        window_ = PooledBytes(data, length);
        // Qualified because the parameter hides the method: the limit applies to header plus
        // window, not to the window alone.
        if (this->length() <= MAX_LENGTH) setState(ENCODABLE);
    }
}

PayloadWindow::PayloadWindow(const IBuffer& body) : Payload(WINDOW, 0, HEADER_LENGTH, DECODE_ERROR) {
    if (body.free() == 0) {
        TLOG(LogMask::user1) << "Can't read Win";
        return;
    }
    window_ = PooledBytes(body.getPos(), body.free());
    body.skip(body.free());
    setLength(HEADER_LENGTH + static_cast<unsigned>(window_.size()));
    setState(DECODED);
}

bool PayloadWindow::encode(OBuffer& out) {
    uint8_t* const begin = out.getPos();
    if (encodeHeader(out) && out.write(window_.data(), static_cast<unsigned>(window_.size()))) return true;
    out.goBack(begin);
    return false;
}

bool PayloadWindow::getWindowInfo(const uint8_t*& data, unsigned& length) const {
    // On false the outputs are left untouched; on true data points into window_ and must not
    // outlive this payload.
    if (window_.empty()) return false;
    data = window_.data();
    length = static_cast<unsigned>(window_.size());
    return true;
}

void PayloadWindow::print(std::ostream& os) const {
    printHeader(os, "WINDOW");
    os << "Size/data    : " << window_.size();
    windowPrinter.load()(os, window_.data(), static_cast<unsigned>(window_.size()));
}

PayloadWindow::printer_t PayloadWindow::setPrinter(printer_t printer) {
    return windowPrinter.exchange(printer ? printer : &defaultPrinter);
}

std::ostream& PayloadWindow::defaultPrinter(std::ostream& os, const uint8_t* data, unsigned length) {
    return os << "\n" << BufPH(data, length, 0);
}

}  // namespace telvo
