#pragma once

// Helpers of the relay tests: a read configuration, one-shot results with deadlines, and a
// loopback TCP peer driven by plain blocking sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "util/topic/telvo_io_service.h"

namespace telvo::test {

constexpr std::chrono::seconds kDeadline(10);

// The store insists on a read configuration file before values the file may set are read.
class FallbackEnvironment : public ::testing::Environment {
public:
    explicit FallbackEnvironment(std::vector<std::string> lines = {}) : lines_(std::move(lines)) {}
    void SetUp() override {
        char pattern[] = "/tmp/telvo_fallback_XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        ASSERT_NE(dir, nullptr);
        {
            std::ofstream out(std::string(dir) + "/telvo_config.ini");
            for (const auto& line : lines_) out << line << "\n";
        }
        ASSERT_TRUE(Configuration::instance->readConfigFile(dir, true, ""));
        std::filesystem::remove_all(dir);
        LogHandle(nullptr, 0, Log::LOG).useUnbufferedLog();
    }
    void TearDown() override { TelvoIoServiceSingleton::cleanup(); }

private:
    std::vector<std::string> lines_;
};

// A value set once by a completion handler and awaited with a deadline.
template <typename T>
class Outcome {
public:
    void set(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
        if (!value_) value_ = std::move(value);
        cv_.notify_all();
    }
    std::optional<T> wait(std::chrono::milliseconds limit = kDeadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, limit, [this] { return value_.has_value(); });
        return value_;
    }
    bool ready() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_.has_value();
    }
    int calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<T> value_;
    int calls_ = 0;
};

typedef Outcome<boost::system::error_code> CodeOutcome;
typedef std::pair<boost::system::error_code, uint32_t> RecvResult;

// A packet of the given total length; a length below the header still gets a whole header.
inline std::vector<uint8_t> packetOf(uint32_t length, uint8_t fill) {
    std::vector<uint8_t> p(std::max<uint32_t>(length, 16), fill);
    p[14] = static_cast<uint8_t>(length >> 8);
    p[15] = static_cast<uint8_t>(length & 0xFF);
    return p;
}

// One packet sent on a fallback connection; err_failed when it does not complete in time.
template <typename ConnectionPtr>
boost::system::error_code send(const ConnectionPtr& c, const std::vector<uint8_t>& p) {
    CodeOutcome out;
    c->asyncSendPacket(p.data(), static_cast<uint32_t>(p.size()),
                       [&](const boost::system::error_code& ec) { out.set(ec); });
    return out.wait().value_or(make_error_code(err_failed));
}

// The next packet received on a fallback connection; empty on an error or no packet in time.
template <typename ConnectionPtr>
std::vector<uint8_t> receive(const ConnectionPtr& c) {
    std::vector<uint8_t> buffer(65536);
    Outcome<RecvResult> out;
    c->asyncRecvPacket(buffer.data(), 65536, [&](const boost::system::error_code& ec, uint32_t n) {
        out.set({ec, n});
    });
    auto r = out.wait();
    if (!r || r->first) return {};
    buffer.resize(r->second);
    return buffer;
}

}  // namespace telvo::test
