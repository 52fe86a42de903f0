/*
 * Plays a framing entirely in memory, with the test in place of the transport. The test scripts
 * the answers to sends and to a close, passes incoming messages to the base class through
 * receive(), and signals a waiting sender with readyToSend(). What the code under test sends is
 * kept for the test to read back. The script and the record share one mutex and the close state is
 * atomic, so one thread can act on the framing while another is using it.
 */
#pragma once

// A framing whose transport is the test: it records what is sent, answers sends with a chosen
// result and takes received messages from the test.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "comm/framing/framing.h"
#include "util/buffer.h"

namespace telvo::test {

class FakeFraming : public Framing {
public:
    struct Sent {
        std::string bytes;
        uint16_t tag;
        bool internal;
    };

    explicit FakeFraming(const std::string& name = "fake") : Framing("FakeFraming", name, true) {}

    int framingType() const override { return 99; }
    bool isTagSupported() const override { return true; }
    int framingState() const override { return closed_.load() ? 1 : 0; }
    result_t framingClose() override {
        // Counts repeated closes too, so a test can tell a second close from the first.
        ++closes_;
        closed_ = true;
        stopReceiving();
        return closeResult_.load();
    }
    result_t send(const Buffer& buffer, uint16_t tag, bool internal, const payloads_t&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const result_t result = sendResults_.empty() ? OK : sendResults_.front();
        // The last result is never removed: {SEND_BUSY, OK} answers busy once and then OK from
        // there on. With no script at all, sends answer OK.
        if (!sendResults_.empty() && sendResults_.size() > 1) sendResults_.erase(sendResults_.begin());
        // Refused sends leave no trace, so a busy attempt that is retried appears once.
        if (result == OK) sent_.push_back({std::string(reinterpret_cast<const char*>(buffer.start()), buffer.used()), tag, internal});
        return result;
    }
    using Framing::send;

    // The results of the next sends, in order; the last one repeats.
    void setSendResults(std::vector<result_t> results) {
        std::lock_guard<std::mutex> lock(mutex_);
        sendResults_ = std::move(results);
    }
    void setCloseResult(result_t result) { closeResult_ = result; }
    void receive(const std::string& bytes, uint16_t tag = 0, uint32_t sequence = 0) {
        FramingBuffer message;
        message.bytes.assign(bytes.begin(), bytes.end());
        message.tag = tag;
        message.sequence = sequence;
        pushReceived(std::move(message));
    }
    void readyToSend() { signalSendReady(); }
    // Returns a copy made under the lock, which stays valid while other threads go on sending.
    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    int closes() const { return closes_.load(); }

private:
    mutable std::mutex mutex_;
    std::vector<result_t> sendResults_;
    std::vector<Sent> sent_;
    std::atomic<bool> closed_{false};
    std::atomic<result_t> closeResult_{CLOSED};
    std::atomic<int> closes_{0};
};

}  // namespace telvo::test
