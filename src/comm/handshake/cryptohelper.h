#pragma once

// Seals the DATA packets of one connection and checks and opens those that arrive, with the keys
// its handshake (or a local connect) agreed. Keeps the connection's data sequence counter and the
// last notification that arrived with a packet. No lock: the owner serialises every call.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "util/tsi.h"

namespace telvo {

class CryptoContext;
class FacadeContext;
class Packet;
class Payload;

class CryptoHelper {
public:
    typedef std::vector<std::shared_ptr<Payload>> payloads_t;

    explicit CryptoHelper(const std::shared_ptr<FacadeContext>& context);
    CryptoHelper(const std::shared_ptr<FacadeContext>& context, const boost::shared_ptr<CryptoContext>& crypto);
    CryptoHelper(const boost::shared_ptr<CryptoContext>& crypto, const TSI& tsi, uint8_t version);
    // Same keys, TSI and version; counter and notification start afresh.
    CryptoHelper(const CryptoHelper& other);
    CryptoHelper& operator=(const CryptoHelper&) = delete;

    static std::shared_ptr<CryptoHelper> createStdHelper(const std::shared_ptr<FacadeContext>& context);
    static std::shared_ptr<CryptoHelper> createStdHelper(const std::shared_ptr<FacadeContext>& context,
                                                         const boost::shared_ptr<CryptoContext>& crypto);
    static std::shared_ptr<CryptoHelper> createHelper(const boost::shared_ptr<CryptoContext>& crypto, const TSI& tsi,
                                                      uint8_t version);

    bool hasNullCrypto() const;
    // One sealed DATA packet, or empty. With `sequence` the packet carries it and the counter
    // stays; without, it carries the counter, which advances only when the packet was built.
    std::shared_ptr<Packet> encryptPacket(const uint8_t* data, unsigned length, uint16_t tag,
                                          const payloads_t& clear, const uint16_t* sequence, uint8_t retrans,
                                          uint16_t& used);
    // True when the caller may use the packet: it holds opened data, or it was a notification
    // (now pending) that arrived without a valid trailer.
    // A clear notification counts only when it names this connection (both TSI parts); anyone
    // on the path can send one.
    bool decryptOne(const std::shared_ptr<Packet>& packet);
    bool getAndResetNotification(uint32_t& code, uint16_t& tag);
    // Also hands out the sequence number of the packet that carried it: a notification answers
    // the request with that number and no other.
    bool getAndResetNotification(uint32_t& code, uint16_t& tag, uint16_t& sequence);

    // The number the next packet without an explicit sequence will carry.
    void setNextSequence(uint16_t sequence) { sequence_ = sequence; }
    uint16_t nextSequence() const { return sequence_; }

    const boost::shared_ptr<CryptoContext>& cryptoContext() const { return cryptoContext_; }
    const TSI& tsi() const { return tsi_; }
    uint8_t version() const { return version_; }

private:
    boost::shared_ptr<CryptoContext> cryptoContext_;
    TSI tsi_;
    uint8_t version_;
    uint8_t packetType_ = 22;
    uint16_t sequence_ = 0;
    struct Notification {
        uint32_t code;
        uint16_t tag;
        uint16_t sequence;
    };
    // Pending notifications, oldest first. A few are kept so that a stale duplicate arriving
    // right after the one a dialogue waits for cannot push it out.
    static constexpr size_t maxPendingNotifications = 8;
    void keepNotification(uint32_t code, uint16_t tag, uint16_t sequence);
    std::deque<Notification> notifications_;
};

}  // namespace telvo
