#pragma once

// Helpers of the WebSocket channel tests: an event core with one automata that records the
// messages made from received frames, and a message that encodes itself as a text.

#include <gtest/gtest.h>

#include <boost/shared_array.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/automata.h"
#include "framework/automatalist.h"
#include "framework/networkchannel.h"
#include "framework/udpmessage.h"
#include "util/telvoendpoint.h"

namespace telvo::test {

typedef std::vector<uint8_t> Bytes;

// The bytes the python peer sends and expects.
inline Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + 3) % 256);
    return b;
}

const AutomataId kSinkId('w', 1, 0);

// One received frame as a message for the sink.
class FrameMessage : public Message {
public:
    FrameMessage(const uint8_t* b, std::size_t n, Endpoint endpoint)
        : Message(kSinkId, AutomataId()), bytes(b, b + n), from(std::move(endpoint)) {}
    const Bytes bytes;
    const Endpoint from;
};

// Records what a channel hands it and makes a FrameMessage of it.
class RecordingFactory : public NetworkMessageFactory {
public:
    boost::shared_ptr<Message> createMessage(const uint8_t* bytes, std::size_t length, Endpoint endpoint) override {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.emplace_back(Bytes(bytes, bytes + length), endpoint);
        cond_.notify_all();
        return boost::shared_ptr<Message>(new FrameMessage(bytes, length, endpoint));
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
    }
    std::vector<std::pair<Bytes, Endpoint>> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::size_t count(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(frames_.begin(), frames_.end(), [&](const auto& f) { return f.first == bytes; }));
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::pair<Bytes, Endpoint>> frames_;
};

// The automata the frames go to; a hook runs inside each delivery.
class SinkAutomata : public Automata {
public:
    SinkAutomata() : Automata(nullptr, kSinkId) {}
    void event(boost::shared_ptr<Message> message) override {
        auto* frame = dynamic_cast<FrameMessage*>(message.get());
        if (frame && onMessage) onMessage(*frame);
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        cond_.notify_all();
    }
    bool waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::function<void(const FrameMessage&)> onMessage;

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::size_t count_ = 0;
};

// A running automata list with the sink in it, and the factory that feeds it.
struct EventCore {
    explicit EventCore(const char* name) : list(AutomataList::create(name)) {
        list->initialise(1);
        EXPECT_TRUE(list->run());
        list->insertAutomata(sink);
    }
    ~EventCore() { list->stop(); }

    std::shared_ptr<AutomataList> list;
    boost::shared_ptr<SinkAutomata> sink{new SinkAutomata()};
    std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
};

// A message that encodes itself as a fixed text, or fails to.
class TextMessage : public UDPMessage {
public:
    explicit TextMessage(std::string text, bool fails = false)
        : UDPMessage(AutomataId(), AutomataId()), text_(std::move(text)), fails_(fails) {}
    int32_t messageBufferSize() override { return static_cast<int32_t>(text_.size()); }
    boost::shared_array<uint8_t> toBuffer() override {
        if (fails_) return boost::shared_array<uint8_t>();
        boost::shared_array<uint8_t> out(new uint8_t[text_.size()]);
        std::copy(text_.begin(), text_.end(), out.get());
        return out;
    }

private:
    std::string text_;
    bool fails_;
};

}  // namespace telvo::test
