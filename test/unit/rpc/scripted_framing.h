/*
 * Stands in for a real connection in tests by running the far end inside the sending call. A
 * request sent with a sequence number goes to the test's function at once, and the reply becomes a
 * queued message, a pending notification or a close before the call returns. The caller then
 * collects it through the base class or through getAndResetNotification. Closing is one-way: later
 * sends fail and the reported state changes from 0 to 1.
 */
#pragma once

// A framing whose far end is a function: every request it sends is handed to the function, whose
// reply comes back as the device would send it (an answer carrying the request's sequence
// number, a notification, or nothing). The framing's own dialogue runs unchanged on top.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "comm/framing/framing.h"
#include "util/buffer.h"

namespace telvo::test {

class ScriptedFraming : public Framing {
public:
    // A default reply is silence. Answer uses bytes and Notification uses code; the other two
    // kinds ignore both.
    struct DeviceReply {
        enum Kind { Answer, Notification, Nothing, CloseFraming } kind = Nothing;
        std::vector<uint8_t> bytes;
        uint32_t code = 0;
    };
    typedef std::function<DeviceReply(const std::vector<uint8_t>& request)> Device;

    ScriptedFraming(Device device, int type) : Framing("Scripted", "scripted", true), device_(std::move(device)), type_(type) {}
    ~ScriptedFraming() override = default;

    int framingType() const override { return type_; }
    bool isUnique() const override { return unique.load(); }
    bool isTagSupported() const override { return true; }
    int framingState() const override { return closed_.load() ? 1 : 0; }
    result_t framingClose() override {
        closed_ = true;
        stopReceiving();
        return CLOSED;
    }
    // Reports the open or closed state without calling the device or counting a request.
    result_t send(const Buffer&, uint16_t, bool, const payloads_t&) override { return closed_ ? SEND_FAIL : OK; }
    result_t sendWithSeq(const Buffer& buffer, uint16_t tag, const uint16_t* sequenceIn, uint8_t,
                         uint16_t& sequenceOut) override {
        if (closed_) return SEND_FAIL;
        // A number given by the caller is used as it stands and leaves the counter alone.
        // Otherwise numbers start at 1, and the 16-bit counter returns to 0 after 65535.
        sequenceOut = sequenceIn != nullptr ? *sequenceIn : ++sequence_;
        ++requests;
        // Copies what lies between the start of the buffer and its current position. The device
        // runs without mutex_ held.
        const DeviceReply reply = device_(std::vector<uint8_t>(buffer.start(), buffer.getPos()));
        switch (reply.kind) {
            case DeviceReply::Answer: {
                FramingBuffer message;
                message.bytes = reply.bytes;
                message.tag = tag;
                message.sequence = sequenceOut;
                pushReceived(std::move(message));
                break;
            }
            case DeviceReply::Notification: {
                // There is one slot, so a notification that has not been fetched is replaced by
                // the next. pending_ is set before the signal so that a woken reader finds it.
                std::lock_guard<std::mutex> guard(mutex_);
                notification_ = reply.code;
                notificationSequence_ = sequenceOut;
                pending_ = true;
                signalReceived();
                break;
            }
            case DeviceReply::CloseFraming:
                // This send still returns OK; the next one gives SEND_FAIL.
                framingClose();
                break;
            case DeviceReply::Nothing:
                break;
        }
        return OK;
    }
    bool getAndResetNotification(uint32_t& code, uint16_t& tag, uint16_t& sequence) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // The output arguments keep their values when nothing is pending.
        if (!pending_) return false;
        pending_ = false;
        code = notification_;
        tag = 0;
        sequence = notificationSequence_;
        return true;
    }

    std::atomic<bool> unique{true};
    std::atomic<int> requests{0};

private:
    Device device_;
    int type_;
    std::atomic<bool> closed_{false};
    uint16_t sequence_ = 0;
    std::mutex mutex_;
    bool pending_ = false;
    uint32_t notification_ = 0;
    uint16_t notificationSequence_ = 0;
};

}  // namespace telvo::test
