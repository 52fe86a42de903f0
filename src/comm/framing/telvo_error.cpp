/*
 * Turns the transport's numeric failure codes into boost error codes with readable text.
 * make_error_code pairs a code with the single shared category object, and boost asks that object
 * for the text, which message() looks up in a table by code.
 */
#include "comm/framing/telvo_error.h"

namespace telvo {

namespace {

// Indexed by the enum value, so the order must follow TelvoErrors: err_already_sending is 6 and
// finds "Already sending". The assertion below compares the count and does not notice two swapped
// entries.
const char* const kMessages[] = {
    "success",
    "failed",
    "stopped",
    "Invalid header",
    "Supplied buffer is too small to handle a full packet",
    "Packet too large",
    "Already sending",
    "Connection is closed",
    "Cannot create fallback handshake packet",
    "Handshake verification failed",
    "Could not connect to proxy",
    "Invalid packet received possibly because the socket was closed",
    "Connect Failed",
    "Rendezvous Connect Failed",
    "Invalid http response",
    "Could not parse json",
    "Device not found",
    "GSP not found",
    "Canceled",
    "Pre shared key has the wrong length",
    "Domain configuration not found",
    "Master secret has the wrong length",
    "Missing ClientPeer TSI",
    "Maximum number of retransmissions reached",
    "Microserver is busy",
    "access denied",
    "encryption mismatch",
    "operation not implemented",
    "failed initializing crypto context",
    "failed initializing crypto context",
    "Challenge failed",
    "Connection aborted",
    "Bad key id",
    "Bad key",
    "The client is missing required capabilities",
    "The device is missing required capabilities",
    "Device dows not support Psk connect",
};
constexpr int kMessageCount = static_cast<int>(sizeof(kMessages) / sizeof(kMessages[0]));
static_assert(kMessageCount == err_psk_connect_unsupported + 1, "one message per code");

}  // namespace

const char* TelvoError::name() const noexcept { return "Telvo errors"; }

std::string TelvoError::message(int code) const {
    // An error code can carry any int, so the range is checked before indexing: 37 gives "default
    // error message 37".
    if (code < 0 || code >= kMessageCount) return "default error message " + std::to_string(code);
    return kMessages[code];
}

const TelvoError& TelvoErrorCategoryContainer::category() {
    // Boost compares such categories by address; a second instance would make equal codes compare
    // unequal.
    static const TelvoError instance;
    return instance;
}

boost::system::error_code make_error_code(TelvoErrors code) {
    return boost::system::error_code(static_cast<int>(code), TelvoErrorCategoryContainer::category());
}

}  // namespace telvo
