/*
 * Translates event codes into status codes of the C interface by searching a fixed table from the
 * top. A code without an entry is logged and becomes TELVO_FAILED, so no path returns TELVO_OK.
 * Callers must therefore deal with success themselves before asking for a translation.
 */
#include "app/client/api/client_api_status.h"

#include "base/log.h"
#include "telvo_client_api.h"

TELVO_LOG_MODULE(APP);

namespace telvo {

int mapErrorCodeToTelvoStatus(int eventCode) {
    static const struct {
        int eventCode;
        int status;
    } mapped[] = {
        {1000100, TELVO_CERT_UNREADABLE},      // CERT_ID_NOT_FOUND
        {1000101, TELVO_CERT_UNREADABLE},      // CERT_FILE_NOT_FOUND
        {1000102, TELVO_CERT_UNREADABLE},      // CERT_FILE_INVALID
        {1000103, TELVO_KEY_PASSWORD_WRONG},   // CERT_INVALID_PSW
        {1000104, TELVO_CERT_UNREADABLE},      // CERT_KEY_FILE_MISSING
        {2000005, TELVO_CERT_UNREADABLE},      // CERT_CREATION_ERROR
        {2000006, TELVO_CERT_SIGNING_FAILED},  // CERT_SIGNING_ERROR
        {2000007, TELVO_CERT_SAVING_FAILED},   // CERT_SAVING_ERROR
        {2000009, TELVO_PORTAL_LOGIN_FAILED},  // PORTAL_LOGIN_FAILURE
        {2000051, TELVO_EMAIL_INVALID},        // INVALID_EMAIL_ADDRESS
        {2000052, TELVO_EMAIL_IN_USE},         // EMAIL_ADDRESS_IN_USE
    };
    for (const auto& entry : mapped) {
        if (entry.eventCode == eventCode) return entry.status;
    }
    // Zero has no table entry, so it arrives here and also returns 18. It is logged as an error
    // because it points to a wrong call, whereas an unlisted code such as 2000008 is just noted at
    // info level.
    if (eventCode == 0) {
        TLOG_ERROR << "Received OPERATION_OK, We only map error codes";
    } else {
        TLOG_INFO << "Event " << eventCode << " mapped to generic TELVO_FAILED (18)";
    }
    return TELVO_FAILED;
}

}  // namespace telvo
