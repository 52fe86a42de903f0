#pragma once

// A scripted connection and framing for the device connection wrapper, the cache and the invoker:
// each exchange runs a function the test gives, and the fake counts what was done to it.

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/client/impl/utelvo/utelvo_connection.h"

namespace telvo::test {

class FakeFraming : public UTelvoFraming {
public:
    // (buffer, capacity, request length, reply length out) → framing result.
    typedef std::function<int(unsigned char*, unsigned, unsigned, unsigned&)> Exchange;

    explicit FakeFraming(Exchange exchange = Exchange()) : exchange_(std::move(exchange)) {}

    bool isUnique() override {
        ++readinessChecks;
        return unique.load();
    }
    int framingType() override { return type.load(); }
    int sendRecv(unsigned char* buffer, unsigned bufferSize, unsigned requestLength, unsigned& responseLength,
                 int completeTimeoutMs, int retransmitIntervalMs) override {
        std::lock_guard<std::mutex> guard(mutex_);
        ++exchanges;
        lastRequest.assign(buffer, buffer + requestLength);
        lastTimes = {completeTimeoutMs, retransmitIntervalMs};
        responseLength = 0;
        return exchange_ ? exchange_(buffer, bufferSize, requestLength, responseLength) : Framing::NONE_AVAIL;
    }

    // An exchange that answers `result` with the given reply bytes.
    static Exchange answer(int result, std::vector<uint8_t> reply = {}) {
        return [result, reply](unsigned char* buffer, unsigned capacity, unsigned, unsigned& length) {
            length = static_cast<unsigned>(reply.size() < capacity ? reply.size() : capacity);
            if (length != 0) std::memcpy(buffer, reply.data(), length);
            return result;
        };
    }

    std::atomic<bool> unique{true};
    std::atomic<int> type{framing_kind::LOCAL_UDP};
    std::atomic<int> exchanges{0};
    std::atomic<int> readinessChecks{0};
    std::vector<uint8_t> lastRequest;
    std::pair<int, int> lastTimes{0, 0};

private:
    std::mutex mutex_;
    Exchange exchange_;
};

class FakeLink : public UTelvoLink {
public:
    explicit FakeLink(std::shared_ptr<UTelvoFraming> framing = std::make_shared<FakeFraming>())
        : framing_(std::move(framing)) {}

    void close() override {
        ++closes;
        open = false;
        if (onClose) onClose();
    }
    bool isOpen() override { return open.load(); }
    bool isOtherPeerMicroDevice() override { return micro; }
    std::string customUrl() override { return customUrl_; }
    void setCustomUrl(const std::string& url) override { customUrl_ = url; }
    std::string microVersion() override { return microVersion_; }
    void setMicroVersion(const std::string& version) override { microVersion_ = version; }
    std::shared_ptr<UTelvoFraming> framing() override { return framing_; }

    // The framing, when it is a FakeFraming.
    FakeFraming& fake() { return dynamic_cast<FakeFraming&>(*framing_); }

    std::atomic<bool> open{true};
    std::atomic<int> closes{0};
    bool micro = true;
    std::function<void()> onClose;

private:
    std::shared_ptr<UTelvoFraming> framing_;
    std::string customUrl_;
    std::string microVersion_;
};

}  // namespace telvo::test
