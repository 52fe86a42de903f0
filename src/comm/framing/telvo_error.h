#pragma once

// The error category of the system's own transport and connect failures. Completion handlers
// receive these codes next to the operating system's socket errors; callers compare a received
// code with one built by telvo::make_error_code.

#include <boost/system/error_code.hpp>

#include <string>

namespace telvo {

enum TelvoErrors {
    err_success = 0,
    err_failed = 1,
    err_stopped = 2,
    err_invalid_header = 3,
    err_buffer_too_small = 4,
    err_packet_too_large = 5,
    err_already_sending = 6,
    err_connection_closed = 7,
    err_fallback_handshake_packet = 8,
    err_handshake_verification_failed = 9,
    err_proxy_connect_failed = 10,
    err_invalid_packet = 11,
    err_connect_failed = 12,
    err_rendezvous_connect_failed = 13,
    err_invalid_http_response = 14,
    err_json_parse_failed = 15,
    err_device_not_found = 16,
    err_gsp_not_found = 17,
    err_canceled = 18,
    err_psk_wrong_length = 19,
    err_domain_config_not_found = 20,
    err_master_secret_wrong_length = 21,
    err_missing_clientpeer_tsi = 22,
    err_max_retransmissions = 23,
    err_microserver_busy = 24,
    err_access_denied = 25,
    err_encryption_mismatch = 26,
    err_not_implemented = 27,
    err_crypto_context_init = 28,
    err_crypto_context_init_2 = 29,
    err_challenge_failed = 30,
    err_connection_aborted = 31,
    err_bad_key_id = 32,
    err_bad_key = 33,
    err_client_missing_capabilities = 34,
    err_device_missing_capabilities = 35,
    err_psk_connect_unsupported = 36,
};

class TelvoError : public boost::system::error_category {
public:
    TelvoError() = default;
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

class TelvoErrorCategoryContainer {
public:
    // The one category object of the process, created on first use.
    static const TelvoError& category();
};

boost::system::error_code make_error_code(TelvoErrors code);

}  // namespace telvo

namespace boost::system {
template <>
struct is_error_code_enum<telvo::TelvoErrors> {
    static const bool value = true;
};
}  // namespace boost::system
