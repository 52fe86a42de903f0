#pragma once

// Turns the result of a connect into a framing ready for use: which framing, over which
// transceivers, in which role and under which name.
//
// The makers take the parts of the connection data they use (FramingInputs) rather than the
// connection data itself, which lives in the connection layer above this library.
// TODO(lead): ConnectionData::createFraming and ClientPeerConnectData::createFraming fill a
// FramingInputs from their fields (cryptoHelper(), tsi(), peerSupportsTags(),
// fallbackConnections(), statistics()) and call the maker their state selects.

#include <memory>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "util/tsi.h"

namespace telvo {

class CryptoHelper;
class FallbackConnection;
class Framing;
class StatisticsMessageClient;
class Transceiver;
class UTelvoConnection;

struct FramingInputs {
    std::shared_ptr<CryptoHelper> crypto;
    TSI tsi;
    // The device's capability bit 5: true only when it is known and set.
    bool peerSupportsTags = false;
    std::set<boost::shared_ptr<FallbackConnection>> fallbacks;
    std::shared_ptr<StatisticsMessageClient> statistics;
};

class FramingFactory {
public:
    // "(cp.sp.co)", followed by a blank and the name when one is given.
    static std::string makeId(const TSI& tsi, const std::string& name);
    // The micro-local framing over a legacy device connection. Never refuses.
    static std::shared_ptr<Framing> createLocalMicroFraming(const std::shared_ptr<UTelvoConnection>& connection,
                                                            const TSI& tsi, const std::string& name);
    // A packet framing over a fallback transceiver alone, client or server role; empty when there
    // is no fallback connection or no fallback transceiver could be made.
    static std::shared_ptr<Framing> createClientFraming(const FramingInputs& inputs, const std::string& name);
    static std::shared_ptr<Framing> createServerFraming(const FramingInputs& inputs, const std::string& name);
    // A client packet framing with the UDP transceiver first (may be empty) and, when the device
    // supports tags and fallback connections exist, a fallback transceiver second. Never refuses.
    static std::shared_ptr<Framing> createMicroFraming(const FramingInputs& inputs, const std::string& name,
                                                       const std::shared_ptr<Transceiver>& udp);

private:
    static std::shared_ptr<Framing> createFallbackFraming(const FramingInputs& inputs, const std::string& name,
                                                          bool client);
};

}  // namespace telvo
