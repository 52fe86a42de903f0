#pragma once

// The library's one vocabulary of outcomes: plain int event codes (0 success, 7000-7003 progress
// and warnings, 1000000-1000034 connection errors, 1000100-1000104 profile errors, 2000000-2000068
// application errors, 3000000 configuration error), their names and their user-facing texts.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace telvo {

class Event {
public:
    // The symbolic name; "UNKNOWN (<code>)" for codes without one (valid until this thread's next call).
    static const char* name(int code);
    // Maps a basestation response status to a code; other statuses give the fallback.
    static int event(int statusType, int fallback);
    // The name of a device application's exception code, "UNKNOWN" for others.
    static const char* exception(int code);

    static constexpr int OK = 0;
    static constexpr int IN_PROGRESS = 7000;
    static constexpr int USER_ABORT = 7003;
    static constexpr int UNSPECIFIED_ERROR = 1000000;
    static constexpr int CONNECTION_ERROR = 1000009;
    static constexpr int ACCESS_DENIED = 1000011;
    static constexpr int CANNOT_VERIFY_CLIENT_CERTIFICATE = 1000012;
    static constexpr int BAD_CERT_ID = 1000013;
    static constexpr int CANNOT_VERIFY_SERVER_CERTIFICATE = 1000014;
    static constexpr int MICROSERVER_NOT_KNOWN = 1000015;
    static constexpr int CONNECTION_PROBLEM = 1000016;
    static constexpr int RESSOURCE_PROBLEM = 1000018;
    static constexpr int ENCRYPTION_MISMATCH = 1000020;
    static constexpr int MICROSERVER_BUSY = 1000021;
    static constexpr int NO_RSP_FROM_CONTROLLER = 1000023;
    static constexpr int NO_RSP_FROM_SERVERPEER = 1000025;
    static constexpr int CONNECT_TIMEOUT = 1000026;
    // Shown as "Connection Aborted"; it has no symbolic name.
    static constexpr int CONNECT_ABORTED = 1000033;
    static constexpr int CERT_ID_NOT_FOUND = 1000100;
    static constexpr int UNSPECIFIED_APL_ERROR = 2000000;
    static constexpr int MISSING_PARAMETERS = 2000002;
    static constexpr int DATA_DIR_ACCESS_ERROR = 2000004;
    static constexpr int NOT_LOGGED_IN = 2000014;
    static constexpr int TIME_OUT = 2000015;
    static constexpr int QUERY_MODEL_PARSE_ERROR = 2000023;
    static constexpr int INITIALIZATION_ERROR = 2000024;
    static constexpr int INTERNAL_ERROR = 2000025;
    static constexpr int QUERY_MODEL_NO_SUCH_REQUEST = 2000027;
    static constexpr int QUERY_MODEL_PARAMETER_PARSE_ERROR = 2000029;
    static constexpr int QUERY_MODEL_MISSING_PARAMETER = 2000030;
    static constexpr int GUIREP_DOWNLOAD_FAIL = 2000031;
    static constexpr int QUERY_SEND_FAILURE = 2000032;
    static constexpr int QUERY_RESPONSE_RECV_FAILURE = 2000033;
    static constexpr int QUERY_RESPONSE_DECODE_FAILURE = 2000034;
    static constexpr int GUIREP_INSTALL_FAILED = 2000037;
    static constexpr int GUIREP_BAD_STRUCTURE = 2000038;
    static constexpr int INVALID_URL = 2000042;
    static constexpr int DATA_TRANSMISSION_PROBLEM = 2000058;
    static constexpr int MANIFEST_PARSE_ERROR = 2000061;
    static constexpr int QUERY_JSON_PARSE_ERROR = 2000063;
    static constexpr int UTELVO_APPLICATION_EXCEPTION = 2000065;
    static constexpr int RPC_INTERFACE_NOT_SET = 2000067;
    static constexpr int CONFIGURATION_ERROR = 3000000;
};

// Class of a progress kind (0 done, 1 progress, 2 retransmission, 3 warning, 4 abort, 5 error, 6 other).
int type(int kind, int code);

// Header (ending in " (<code>)") and HTML body for an error page. `email` and `detail` are plain
// text and are escaped; `supportLink` is an HTML fragment and is inserted as it is. Always true.
bool detailedMessage(int code, std::string& header, std::string& body, const std::string& email,
                     const std::string& supportLink, const std::string& detail);

// The same texts as plain text, for a page that escapes what it prints: the header, the body
// (links stand in it by their labels) and the links the body names, each a label and its target,
// in the order they stand. `supportUrl` is the target of the "Support" link; empty, the body still
// says "Support" but no link is listed.
struct ErrorText {
    std::string header;
    std::string body;
    std::vector<std::pair<std::string, std::string>> links;
};
ErrorText errorText(int code, const std::string& email, const std::string& supportUrl, const std::string& detail);

// Context of a progress line: the connection's session identifier as printed, context texts and
// the source place.
struct ErrorInfo {
    std::string tsi;
    std::vector<const char*> context;
    const char* file = "";
    int line = 0;
    static bool showSource_;
};

// One progress line, e.g. "(1.2.3) [ctx] ERROR: TIME_OUT (file.cpp:12)".
std::string message(int kind, int code, const ErrorInfo& info);

// What a device reports about itself, by one-byte item key.
class MicroInfo : public std::map<uint8_t, std::string> {
public:
    enum Key : uint8_t { VERSION = 1, URL = 2, ATTACH_PORT = 3, LOCAL_CONNECTION = 4, FP = 5, LOCAL_CONNECTION_PSK = 6 };

    MicroInfo() = default;
    MicroInfo(const MicroInfo&) = default;
    MicroInfo& operator=(const MicroInfo&) = default;
    virtual ~MicroInfo() = default;

    bool getInfo(uint8_t key, std::string& value) const;
    bool hasInfo(uint8_t key) const { return count(key) != 0; }
    virtual void print(std::ostream& out) const;
};

std::ostream& operator<<(std::ostream& out, const MicroInfo& info);

}  // namespace telvo
