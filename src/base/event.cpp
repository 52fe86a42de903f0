/*
 * Turns numeric event and error codes into names, log lines and explanations for the user. A
 * static table gives known codes their name and header, and describe() adds the body as a list of
 * pieces, which detailedMessage() renders as HTML and errorText() as plain text with a separate
 * link list. Because both forms come from the same pieces, a change of wording reaches both. The
 * escaping helpers prepare outside text for HTML, a URL or a script literal. The scheme and ports
 * quoted in the texts are read from the configuration whenever a text is built.
 */
#include "base/event.h"

#include <cstdio>
#include <sstream>

#include "base/configuration.h"
#include "base/html_escape.h"

namespace telvo {

namespace {

// One row of the code table. The pointers refer to string literals, so a row can be handed out
// without copying. Null is a valid state with its own fallback: name() prints the number instead,
// and describe() uses a generic header.
struct CodeText {
    int code;
    const char* name;    // null: no name
    const char* header;  // null: the generic header
};

// Searched from the front, so with a duplicated code the first row would win; the lookup does not
// depend on the sorting. A new row supplies name and header alone, and its body text needs a case
// in describe().
const CodeText kCodes[] = {
    {0, "OK", "Internal Error"},
    {7000, "IN_PROGRESS", "Connection aborted"},
    {7001, "STUN_WARNING", nullptr},
    {7002, "UDT_SOCKET_CREATION_WARNING", nullptr},
    {7003, "USER_ABORT", "Request was aborted"},
    {1000000, "UNSPECIFIED_ERROR", nullptr},
    {1000001, "PROGRAM_VERSION_CONFLICT", nullptr},
    {1000002, "PROTOCOL_VERSION_CONFLICT", nullptr},
    {1000003, "UDP_SOCKET_CREATION_ERROR", nullptr},
    {1000004, "RESOLVER_ERROR", "Device Unavailable"},
    {1000005, "STUN_ERROR", "Connection error"},
    {1000006, "UDT_SOCKET_CREATION_ERROR", "Connection error"},
    {1000007, "UDT_CONNECTION_ERROR", "Connection error"},
    {1000008, "FALLBACK_CONNECTION_ERROR", nullptr},
    {1000009, "CONNECTION_ERROR", nullptr},
    {1000010, "UNKNOWN_SERVER", "Device Unavailable"},
    {1000011, "ACCESS_DENIED", "Access denied"},
    {1000012, "CANNOT_VERIFY_CLIENT_CERTIFICATE", "Remote peer rejected certificate"},
    {1000013, "BAD_ID_IN_SERVER_CERTIFICATE", nullptr},
    {1000014, "CANNOT_VERIFY_SERVER_CERTIFICATE", "Server certificate invalid"},
    {1000015, "MICROSERVER_NOT_KNOWN", "Device Unavailable"},
    {1000016, "CONNECTION_PROBLEM", "Connection problem"},
    {1000017, "ATTACH_LOST", "Device Connection Lost"},
    {1000018, "RESSOURCE_PROBLEM", nullptr},
    {1000019, "SYSTEM_ERROR", nullptr},
    {1000020, "ENCRYPTION_MISMATCH", nullptr},
    {1000021, "MICROSERVER_BUSY", "Too many connections to micro server"},
    {1000022, "MICROSERVER_ADDR_MISMATCH", "Micro Server Address Mismatch"},
    {1000023, "NO_RSP_FROM_CONTROLLER", "Not a Valid Host"},
    {1000024, "MICROSERVER_REATTACHING", "Device Reboot"},
    {1000025, "NO_RSP_FROM_SERVERPEER", nullptr},
    {1000026, "CONNECT_TIMEOUT", "Operation Timed Out"},
    {1000027, "SELF_SIGNED_NOT_ALLOWED", "Self-signed Certs Not Allowed"},
    {1000028, "ACCESS_DENIED_BS", "Access denied basestation"},
    {1000029, nullptr, "Invalid key id"},
    {1000032, nullptr, "PSK not supported by device"},
    {1000033, nullptr, "Connection Aborted"},
    {1000034, nullptr, "Bad Key"},
    {1000100, "CERT_ID_NOT_FOUND", "Login Failed"},
    {1000101, "CERT_FILE_NOT_FOUND", "Login Failed"},
    {1000102, "CERT_FILE_INVALID", "Profile Error"},
    {1000103, "CERT_INVALID_PSW", "Login Failed"},
    {1000104, "CERT_KEY_FILE_MISSING", "Profile Error"},
    {2000000, "UNSPECIFIED_APL_ERROR", nullptr},
    {2000001, "HTTP_SERVER_UNAVAILABLE", "Service unavailable"},
    {2000002, "MISSING_PARAMETERS", "Parameter Missing"},
    {2000003, "PASSWORD_TOO_SHORT", "Password Too Short"},
    {2000004, "DATA_DIR_ACCESS_ERROR", "Could not Access Data Directory"},
    {2000005, "CERT_CREATION_ERROR", "Could not Create Certificate"},
    {2000006, "CERT_SIGNING_ERROR", "Error Signing Certificate"},
    {2000007, "CERT_SAVING_ERROR", "Error Saving Certificate"},
    {2000008, "HTML_TEMPLATE_RENDERING_ERROR", nullptr},
    {2000009, "PORTAL_LOGIN_FAILURE", "Login Failed"},
    {2000010, "PROXY_COULD_NOT_START", "Client error"},
    {2000011, "NETWORK_PROBED", nullptr},
    {2000012, "POST_DATA_RETRIEVAL_FAILED", "Client error"},
    {2000013, "POST_DATA_SUBMISSION_FAILED", "Client error"},
    {2000014, "NOT_LOGGED_IN", nullptr},
    {2000015, "TIME_OUT", "Operation Timed Out"},
    {2000016, "INVALID_PORT_NUMBER", "Invalid port number"},
    {2000017, "TUNNEL_COULD_NOT_START", "Tunnel creation error"},
    {2000018, "PORT_ALREADY_IN_USE", "Port already in use"},
    {2000019, "TUNNEL_DESTRUCTION_ERROR", "Tunnel destruction error"},
    {2000020, "DEVICE_REGISTRATION_FAILED", "Device Registration Failed"},
    {2000021, "COULD_NOT_UNLOCK_DEVICE_KEY", "Could not open device private key"},
    {2000022, "COULD_NOT_STOP_CLIENT", nullptr},
    {2000023, "QUERY_MODEL_PARSE_ERROR", "Query Model Parse Error"},
    {2000024, "INITIALIZATION_ERROR", nullptr},
    {2000025, "INTERNAL_ERROR", "Internal Error"},
    {2000026, "QUERY_MODEL_INVALID_ID", nullptr},
    {2000027, "QUERY_MODEL_NO_SUCH_REQUEST", "No Such Request"},
    {2000028, "QUERY_MODEL_NO_SUCH_PARAMETER", "No Such Parameter"},
    {2000029, "QUERY_MODEL_PARAMETER_PARSE_ERROR", "Parameter parse error"},
    {2000030, "QUERY_MODEL_MISSING_PARAMETER", "Parameter missing"},
    {2000031, "GUIREP_DOWNLOAD_FAIL", "HTML Device Driver Download Failed"},
    {2000032, "QUERY_SEND_FAILURE", "Error sending query"},
    {2000033, "QUERY_RESPONSE_RECV_FAILURE", "Error receiving response"},
    {2000034, "QUERY_RESPONSE_DECODE_FAILURE", "Error decoding response"},
    {2000035, "NO_ACTIVE_REQUEST", "No Active Request"},
    {2000036, "UNEXPECTED_RESPONSE_SIZE", "Received an unexpected number of bytes from device"},
    {2000037, "GUIREP_INSTALL_FAILED", "HTML Device Driver Installation Failed"},
    {2000038, "GUIREP_BAD_STRUCTURE", "Invalid HTML Device Driver Structure"},
    {2000039, "FILE_NOT_FOUND", "File Not Found"},
    {2000040, "INSTALLATION_FILE_MISSING", "Application File Missing"},
    {2000041, "PORTAL_AND_KEY_PASSWORD_MISMATCH", nullptr},
    {2000042, "INVALID_URL", "Invalid URL"},
    {2000043, "OTHER_TASK_ACTIVE", "Another Request Already Active"},
    {2000044, "UNSUPPORTED_OBJECT_TYPE", "Unsupported object type"},
    {2000045, "TCP_SOCKET_PROBLEM", "An error occurred when preparing TCP socket"},
    {2000046, "ROOT_CERT_MISSING", "Could not find root certificate"},
    {2000047, "CONNECTION_RESET_BY_PEER", "Connection reset by peer"},
    {2000048, "NO_NETWORK", "No network detected"},
    {2000049, "NO_INTERNET_ACCESS", "No Internet Access"},
    {2000050, "LOCAL_MICRO_CONNECT_FAILED", "Error Communicating with Local Micro Device"},
    {2000051, "INVALID_EMAIL_ADDRESS", "Invalid email address"},
    {2000052, "EMAIL_ADDRESS_IN_USE", "Email address in use"},
    {2000053, "DEVICE_ERR_UNKNOWN_QUERY_ID", "Error Invoking Remote Operation"},
    {2000054, "BUFFER_TOO_SMALL", nullptr},
    {2000055, "INVALID_BUFFER", nullptr},
    {2000056, "INVALID_ENDPOINT", nullptr},
    {2000057, "NO_DATA_AVAILABLE", nullptr},
    {2000058, "DATA_TRANSMISSION_PROBLEM", "Data exchange problem"},
    {2000059, "SESSION_KEY_MISSING", "Session key missing"},
    {2000060, "SESSION_KEY_INVALID", "Session key invalid"},
    {2000061, "MANIFEST_PARSE_ERROR", nullptr},
    {2000062, "GENERIC_LOGIN_FAIL", nullptr},
    {2000063, "QUERY_JSON_PARSE_ERROR", "Could not parse the json query"},
    {2000064, "EMPTY_PARAMETER", "Parameter Empty"},
    {2000065, "UTELVO_APPLICATION_EXCEPTION", "Error in device application"},
    {2000066, "QUERY_MODEL_MISSING", "Could not find query model"},
    {2000067, "RPC_INTERFACE_NOT_SET", "RPC interface not set for host"},
    {2000068, "MISSING_PREPARE", "Prepare not invoked"},
    {3000000, "CONFIGURATION_ERROR", nullptr},
};

// The result points into static storage and stays valid for the whole run. Null means the code has
// no row, and both callers test for it before reading a field.
const CodeText* find(int code) {
    for (const CodeText& c : kCodes) {
        if (c.code == code) return &c;
    }
    return nullptr;
}

// Shown in the 1000023 text as an address that is fetched with http rather than through the library.
const char* const kExampleWebAddress = "http://www.example.com/";


// Encodes byte by byte for use as a query value. Letters, digits and "-._~" pass; every other byte
// becomes % and two upper-case hex digits, so "a b@c" gives "a%20b%40c" and a two-byte UTF-8
// letter gives two groups. An "&" or "#" in the input therefore cannot end the value early.
// Encoded input is encoded again: "%20" becomes "%2520".
std::string percentEncode(const std::string& in) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : in) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

// Replaces the five characters that matter in element text and quoted attributes. It works in a
// single pass, so the "&" of an entity just inserted is not escaped again. A second call on the
// result would do exactly that and show the entity itself to the reader, so escape once, at the
// point of output.
std::string htmlEscape(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string jsonStringLiteral(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<':
            case '>':
            case '&': {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
                break;
            }
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                            static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
                    // U+2028 and U+2029 end a line in older script engines.
                    out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                    // The separators are the bytes E2 80 A8 and E2 80 A9. The loop's own increment
                    // consumes the first byte, so skipping two more moves past the whole
                    // character. A sequence cut off at the end of the string fails the length test
                    // and is copied byte by byte.
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Values the texts take from the configuration (URL scheme of self links, the two ports named in
// the firewall advice).
namespace event_detail {
std::string urlScheme();
int controllerPort();
int gatewayPort();
}  // namespace event_detail

// For a named code the result is a literal; otherwise it is one buffer per thread, which the next
// unnamed lookup on the same thread overwrites, so copy the result before asking for another.
// Codes that have a header but no name land there too: 1000029 gives "UNKNOWN (1000029)".
const char* Event::name(int code) {
    const CodeText* c = find(code);
    if (c != nullptr && c->name != nullptr) return c->name;
    static thread_local char unknown[32];
    std::snprintf(unknown, sizeof unknown, "UNKNOWN (%i)", code);
    return unknown;
}

// Translates a status value from 0x8000 to 0x800D into one of the codes above; 0x8001, for
// example, gives 1000010 (UNKNOWN_SERVER). Any other status returns fallback unchanged, so the
// caller decides what an unlisted value means. The targets do not follow the order of the inputs,
// so an offset could not replace the table.
int Event::event(int statusType, int fallback) {
    static const int kMap[][2] = {{0x8000, 2000050}, {0x8001, 1000010}, {0x8002, 1000014}, {0x8003, 1000012},
                                  {0x8004, 1000011}, {0x8005, 1000002}, {0x8006, 1000013}, {0x8007, 1000015},
                                  {0x8008, 1000020}, {0x8009, 1000021}, {0x800A, 1000000}, {0x800B, 1000024},
                                  {0x800C, 1000027}, {0x800D, 1000028}};
    for (const auto& m : kMap) {
        if (m[0] == statusType) return m[1];
    }
    return fallback;
}

// Names the codes 3 to 11 by position, so 3 is kNames[0] and 11 is kNames[8]. The range test and
// the nine names have to change together, and a name inserted in the middle shifts the later ones
// to other codes.
const char* Event::exception(int code) {
    static const char* const kNames[] = {"TP_E_NOT_READY",   "TP_E_NO_ACCESS",     "TP_E_TOO_SMALL",
                                         "TP_E_TOO_LARGE",   "TP_E_INV_QUERY_ID",  "TP_E_RSP_TOO_LARGE",
                                         "TP_E_OUT_OF_RESOURCES", "TP_E_SYSTEM_ERROR", "TP_E_NO_QUERY_ID"};
    return code >= 3 && code <= 11 ? kNames[code - 3] : "UNKNOWN";
}

// Groups an event by the same kind values that message() prints: a percentage gives 1, 101 gives
// 2, 200 gives 3, 201 gives 4 and -1 gives 5. Kind 100 also looks at the code: a completion with
// code 0 gives 0, and with any other code it joins the unknown kinds at 6, although message()
// still prints COMPLETED for it.
int type(int kind, int code) {
    // The cast turns negative kinds into large numbers, so one comparison covers both ends of the
    // range; -1 becomes 4294967295 and goes on to the switch.
    if (static_cast<unsigned>(kind) <= 99u) return 1;
    switch (kind) {
        case 100: return code == 0 ? 0 : 6;
        case 101: return 2;
        case 200: return 3;
        case 201: return 4;
        case -1: return 5;
        default: return 6;
    }
}

namespace {

// The body of an error text, built once and written either as HTML (the Part's texts, links as
// anchors) or as plain text with the links listed apart.
class MessageBody {
public:
    // Text of the library.
    MessageBody& text(const std::string& fixed) { return add(Piece::kText, fixed, fixed); }
    // Text from outside (a URL, a name, a message): escaped in HTML.
    MessageBody& outside(const std::string& value) { return add(Piece::kText, htmlEscape(value), value); }
    // Markup of the HTML form, and what stands for it in the plain form.
    MessageBody& markup(const char* html, const char* plain = "") { return add(Piece::kText, html, plain); }
    // A link: its target as it stands in the HTML attribute and as plain text, and its label.
    MessageBody& link(const std::string& htmlTarget, const std::string& target, const std::string& label) {
        // htmlTarget must already be escaped for a double-quoted attribute and label must be fixed
        // text, since neither is escaped here. The raw target is kept beside the anchor for the
        // plain form, where entities would spoil the address.
        pieces_.push_back({Piece::kLink, "<a rel=\"external\" href=\"" + htmlTarget + "\">" + label + "</a>", label, target});
        return *this;
    }
    // Reserves a place instead of storing a link, because only the renderers receive the support
    // address. html() puts its argument here, and plain() writes the word "Support".
    MessageBody& support() {
        pieces_.push_back({Piece::kSupport, std::string(), "Support", std::string()});
        return *this;
    }

    // Joins the pieces in the order they were added. supportLink is inserted as it stands, so it
    // has to be finished HTML, while plain() expects a bare address for the same place.
    std::string html(const std::string& supportLink) const {
        std::string out;
        for (const Piece& p : pieces_) out += p.kind == Piece::kSupport ? supportLink : p.html;
        return out;
    }
    // Replaces the body and the links but leaves out.header alone, since describe() has filled it
    // before. A link's label stays in its sentence, and the label with its target also goes to the
    // list in reading order. With an empty supportUrl the word "Support" stays in the sentence and
    // no link is listed for it.
    void plain(const std::string& supportUrl, ErrorText& out) const {
        out.body.clear();
        out.links.clear();
        for (const Piece& p : pieces_) {
            out.body += p.plain;
            if (p.kind == Piece::kLink) out.links.emplace_back(p.plain, p.target);
            if (p.kind == Piece::kSupport && !supportUrl.empty()) out.links.emplace_back(p.plain, supportUrl);
        }
    }

private:
    struct Piece {
        enum Kind { kText, kLink, kSupport } kind;
        std::string html;
        std::string plain;
        std::string target;
    };
    MessageBody& add(Piece::Kind kind, const std::string& html, const std::string& plain) {
        pieces_.push_back({kind, html, plain, std::string()});
        return *this;
    }
    std::vector<Piece> pieces_;
};

// The header and the body of the error text of a code.
void describe(int code, const std::string& email, const std::string& detail, std::string& header, MessageBody& b) {
    // Kept apart from the two link paths below, so that the HTML form can escape the scheme while
    // the plain form uses it unchanged. The email in both paths is percent-encoded: an "a+b" in it
    // is sent as "a%2Bb" and does not turn into a blank at the receiving end.
    const std::string scheme = event_detail::urlScheme();
    // The reset itself changes state and takes a form: the link leads to the login form, which offers it.
    const std::string reset = "://self/login/form?email=" + percentEncode(email) + "#reset";
    // Carries detail along as the url parameter; encoding it keeps its own "?" and "&" from being
    // read as part of this address. An empty email or detail just leaves an empty value.
    const std::string signup = "://self/install/signup?email=" + percentEncode(email) + "&url=" + percentEncode(detail);
    const std::string& d = detail;
    const CodeText* c = find(code);
    // Covers both a missing row and a row without a header. The default case below sets the
    // generic header again, so a code without a case of its own gets it whatever the table says.
    header = c != nullptr && c->header != nullptr ? c->header : "Unspecified error";
    switch (code) {
        // Code 0 is named "OK" in the table, yet its error text has the same internal-error
        // wording as 2000025. The ": " is added together with the detail, so the sentence still
        // reads properly without one.
        case 0:
        case 2000025:
            b.text("An internal error occurred in the client software");
            if (!d.empty()) b.text(": ").outside(d);
            b.text(". See the log file for more information and please contact support");
            break;
        case 7000: b.text("Connection request was aborted (OPERATION_IN_PROGRESS)"); break;
        case 7003: b.text("Request was explicitly aborted before response was retrieved."); break;
        case 1000004:
        case 1000010:
        case 1000015:
            b.text("The requested device is currently not online. Make sure the device is turned on and is connected "
                   "to the network.");
            break;
        case 1000005:
        case 1000006:
        case 1000007:
            b.text("There was a network problem when trying to connect to remote host (CONNECTION_ERROR). This is "
                   "probably related to your firewall configuration - please report this to ")
                .support()
                .text(" to help us improve your experience. Thanks!");
            break;
        case 1000011:
            b.text("The remote computer has not granted access to you with the email address, you currently use. "
                   "Please contact the device owner to be granted access to the device.");
            break;
        case 1000012:
            b.text("The remote device could not verify the validity of your certificate and you have hence been "
                   "denied access. You may try to create a new certificate, contact the device owner and/or contact ")
                .support()
                .text(" to remedy this issue.");
            break;
        case 1000014:
            b.text("The validity of the device's certificate could not be verified. The device owner should probably "
                   "install a new certificate. Also, you can contact ")
                .support()
                .text(" for further assistance.");
            break;
        case 1000016:
            b.text("Could not connect to target server. Please check the following: Do you have a valid network "
                   "connection? Does the target server have a valid network connection? If the problem persists, "
                   "please contact ")
                .support();
            break;
        case 1000017:
            b.text("The device lost connection to its base station - please check your network connection.");
            break;
        case 1000021:
            b.text("The micro server could not handle the request as there are currently too many concurrent "
                   "connections open to it from different clients.");
            break;
        case 1000022:
            b.text("A micro server was found on the local network through a broadcast request, but it answered with "
                   "an IP address that is not reachable from this workstation. The offending micro server address "
                   "was ")
                .outside(d)
                .text(".");
            break;
        case 1000023:
            b.text("The hostname specified in the URL ('")
                .outside(d)
                .text("') does not denote a valid ressource (or the basestation associated with the host is not "
                      "reachable). Are you sure you did not enter a ressource that should be retrieved using http "
                      "(e.g., ")
                .markup("<tt>")
                .text(kExampleWebAddress)
                .markup("</tt>")
                .text(")?");
            break;
        case 1000024:
            b.text("The requested device is currently re-establishing it's connection. Please wait 10 seconds and "
                   "then try again.");
            break;
        case 1000026:
        case 2000015: b.text("The operation did not complete within the configured time limit"); break;
        case 1000027:
            b.text("This server does not allow self-signed certificates - either install signed cert or change server "
                   "configuration");
            break;
        case 1000028: b.text("The basestation did not grant you access."); break;
        case 1000029: b.text("The specified key id is not valid towards the target device"); break;
        case 1000032: b.text("The target device does not support PSK connect for secure local communication"); break;
        case 1000033: b.text("The connection was aborted"); break;
        case 1000034: b.text("The provided psk key does not match the one on the device"); break;
        // Four login failures share one text with two links. The opening paragraph tag becomes a
        // blank in the plain form so that the sentences stay apart, and the closing tag becomes
        // nothing. The plain form lists the password reset first, then the account creation.
        case 1000100:
        case 1000101:
        case 1000103:
        case 2000009:
            b.text("You could not be logged on to the network. Please verify that you specified an email address and "
                   "password that matches your profile on the central server")
                .markup("<p>", " ")
                .link(htmlEscape(scheme) + reset, scheme + reset, "Forgot your password")
                .text("? Or maybe you haven't created an account yet? ")
                .link(htmlEscape(scheme) + signup, scheme + signup, "Create account")
                .text(" - it's free!")
                .markup("</p>");
            break;
        case 1000102:
        case 1000104:
            b.text("You could not be logged on to the network due to problems related to accessing your identity "
                   "information on this machine. Please go to ")
                .support()
                .text(" for assistance with creating a new certificate.")
                .markup("</p>");
            break;
        case 2000001:
            b.text("Connected to device but no service available on device. Please make sure the correct software is "
                   "running on the target device and it is possible to reach the forward destination (for instance, "
                   "check that a web server is running on the remote host)");
            break;
        case 2000002: b.text("The parameter '").outside(d).text("' was not specified in input."); break;
        case 2000003:
            b.text("The specified password was too short - you need to supply at least ").outside(d).text(" characters.");
            break;
        // The quotes belong to the optional part, so an empty detail leaves no pair of empty
        // quotes behind.
        case 2000004:
            b.text("Could not get access to the data directory");
            if (!d.empty()) b.text(" '").outside(d).text("'");
            b.text(". Please check that the parent directory exists and that you have write permissions to this "
                   "directory. Contact ")
                .support()
                .text(" if everything looks ok and the problem persists.");
            break;
        case 2000005:
            b.text("An error occurred when creating your certificate request. Please contact ").support().text(".");
            break;
        case 2000006:
            b.text("An error occurred when contacting the registration server to sign your certificate. ")
                .outside(d)
                .markup("<p>", " ")
                .text("Try again by clicking the link below - if the problem persists, contact ")
                .support()
                .text(".");
            break;
        case 2000007:
            b.text("An error occurred when saving your signed certificate. If the problem persists, please contact ")
                .support()
                .text(".");
            break;
        case 2000010: b.text("The client could not start its proxy server. Please contact ").support().text("."); break;
        case 2000012:
        case 2000013:
            b.text("An error occurred in the client software when trying to handle a post request. Please contact ")
                .support()
                .text(".");
            break;
        case 2000016: b.text("Invalid tunnel TCP port number specified"); break;
        case 2000017: b.text("The tunnel could not be started, please see log file for details."); break;
        case 2000018: b.text("The specified port is already in use, please choose another one."); break;
        case 2000019: b.text("The tunnel could not be stopped, please see log file for details."); break;
        case 2000020: b.text("An error occurred when registering device"); break;
        case 2000021: b.text("Invalid password specified, key file corrupt."); break;
        case 2000023: b.text("Could not parse the query model file, utelvo_queries.xml. ").outside(d); break;
        case 2000027:
            b.text("No definition was found for request '")
                .outside(d)
                .text("'. Please check the specified URL and/or contact your administrator to have an appropriate "
                      "model file installed.");
            break;
        case 2000028: b.text("Parameter '").outside(d).text("' not valid for this request"); break;
        // These codes bring no wording of their own: the body is the detail alone, and an empty
        // detail gives an empty body under the header.
        case 2000029:
        case 2000030:
        case 2000037:
        case 2000038:
        case 2000044: b.outside(d); break;
        case 2000031:
            b.text("Could not retrieve HTML Device Driver ").outside(d).text(", please see log file for details");
            break;
        case 2000032:
            b.text("An error occurred when sending a query to the device, please see log file for details.");
            break;
        case 2000033:
            b.text("An error occurred when receiving response from the device, please see log file for details.");
            break;
        case 2000034: b.text("Could not decode response received from the device"); break;
        // The sentence begins with the detail, so it has to name what failed for the text to read
        // as a whole.
        case 2000035: b.outside(d).text(" failed as no appropriate request is currently active."); break;
        case 2000036:
            b.text("Received ").outside(d).text(" bytes from device, this does not match the response model definition.");
            break;
        case 2000039: b.text("The requested file could not be found. URL of requested file was ").outside(d); break;
        case 2000040:
            b.text("A file is missing from the installation directory, please re-install the software. See log file "
                   "for details and contact support if the problem persists.");
            break;
        case 2000042: b.text("Could not parse the URL '").markup("<tt>").outside(d).markup("</tt>").text("'."); break;
        // Here detail is a link target and not prose: the HTML form takes it escaped, the plain
        // link list takes it raw.
        case 2000043:
            // The link target is quoted so that an address with blanks or quotes stays one attribute.
            b.text("The request could not be completed as another request is already active. You may ")
                .link(htmlEscape(d), d, "check status on (and abort)")
                .text(" that request.");
            break;
        case 2000045:
            b.text("Please make sure you are not trying to listen on a port already in use - check the log file for "
                   "details.");
            break;
        case 2000046:
            b.text("Please make sure your root certificate is installed correctly - download the plugin installation "
                   "bundle and try again or check the log file for details.");
            break;
        case 2000047:
            b.text("The remote end has closed the connection. Please try again and/or check the log file for "
                   "details.");
            break;
        case 2000048:
            b.text("It appears as if the network connection has been lost. Please re-establish network connection and "
                   "try again.");
            break;
        // The ports are read when the text is built, so the advice names the values in force at
        // that moment. They are plain numbers and can go through text() without escaping.
        case 2000049:
            b.text("Our servers could not be reached - it is likely your firewall (for instance, in your wireless "
                   "router) that blocks access. Please check your Internet connection and/or check your firewall "
                   "settings (either yourself or your IT administrator): Your firewall must allow ")
                .markup("<em>")
                .text("outgoing")
                .markup("</em>")
                .text(" Internet access to ports " + std::to_string(event_detail::controllerPort()) + " (UDP) " +
                      " and " + std::to_string(event_detail::gatewayPort()) +
                      " (TCP). Or your administrator must have enabled HTTP tunnelling (you then just need TCP port "
                      "80 open for outbound access).");
            break;
        case 2000050:
            b.text("An error occurred when communicating with the local micro device - please verify that the device "
                   "is turned on and is available on the same network as this client");
            break;
        case 2000051: b.text("The email address you specified is not valid, please specify another one."); break;
        case 2000052:
            b.text("The email address you specified is already in use. If you have previously registered using this "
                   "address, you may ")
                .link(htmlEscape(scheme) + reset, scheme + reset, "reset your password")
                .text(".");
            break;
        case 2000053:
            b.text("The device did not recognize the specified query. Please contact your administrator or support: "
                   "The query model and device implementation are not compatible, a wrong HTML device driver is used "
                   "or a wrong hostname was used on the device, triggering download of a wrong HTML device driver");
            break;
        case 2000058:
            b.text("An error occurred when exchanging data with the remote device, please try again later.");
            break;
        case 2000059:
            b.text("The session key is not present, and the security configuration for the html device driver "
                   "requires a valid session key");
            break;
        case 2000060: b.text("The session key given in the request is not valid"); break;
        case 2000063:
            b.text("The 'json' argument given in the query could not be parsed as valid JSON. The parsers error "
                   "message is '")
                .outside(d)
                .text("'");
            break;
        case 2000064: b.text("No value specified for the parameter '").outside(d).text("'."); break;
        case 2000065:
            b.text("Communication with the device succeeded, but the application on the device returned error code ")
                .outside(d);
            break;
        case 2000066: b.text("The file utelvo_queries.xml is missing or unreadable."); break;
        case 2000067: b.text("No RPC interface was set for host prior to attempting request."); break;
        case 2000068: b.text("A prepare function was expected but not invoked"); break;
        // Reached by codes without a case of their own, with or without a table row. Code 5, with
        // no detail, ends as "client software: UNKNOWN (5). Please contact Support." in the plain
        // form. name() may return its per-thread buffer here, and the concatenation copies it at
        // once.
        default:
            header = "Unspecified error";
            b.text(std::string("An unspecified error occurred in the client software: ") + Event::name(code));
            if (!d.empty()) b.text(" (").outside(d).text(")");
            b.text(". Please contact ").support().text(".");
            break;
    }
    // Appended after the switch so that the header set by the default case gets the number too;
    // 1000011 ends as "Access denied (1000011)".
    header += " (" + std::to_string(code) + ")";
}

}  // namespace

// The HTML form. Previous contents of header and body are replaced. The header is built from fixed
// text and the number alone, so it needs no escaping, whereas supportLink must arrive as ready
// HTML. Codes without a row get the generic text, so the result is true for every code.
bool detailedMessage(int code, std::string& header, std::string& body, const std::string& email,
                     const std::string& supportLink, const std::string& detail) {
    MessageBody b;
    describe(code, email, detail, header, b);
    body = b.html(supportLink);
    return true;
}

// The plain counterpart of detailedMessage(). Nothing in it is escaped, so a caller that shows it
// in a page has to pass it through htmlEscape() first. supportUrl is a bare address and may be
// empty.
ErrorText errorText(int code, const std::string& email, const std::string& supportUrl, const std::string& detail) {
    MessageBody b;
    ErrorText out;
    describe(code, email, detail, out.header, b);
    b.plain(supportUrl, out);
    return out;
}

// Shared by the whole process and read at each message() call, so a change affects all later
// lines. It is a plain bool: set it before other threads build messages.
bool ErrorInfo::showSource_ = true;

std::string message(int kind, int code, const ErrorInfo& info) {
    std::ostringstream s;
    s << "(" << info.tsi << ")";
    if (!info.context.empty()) {
        s << " [";
        // A null entry prints as nothing but keeps its separator, so it shows up as two blanks in
        // a row.
        for (size_t i = 0; i < info.context.size(); ++i) s << (i ? " " : "") << (info.context[i] ? info.context[i] : "");
        s << "]";
    }
    if (static_cast<unsigned>(kind) <= 99u) {
        s << " Progress: " << kind << "%";
    } else {
        switch (kind) {
            case 100: s << " COMPLETED: " << Event::name(code); break;
            case 101: s << " RETRANS, no: " << code; break;
            case 200: s << " WARNING: " << Event::name(code); break;
            case 201: s << " ABORT: " << Event::name(code); break;
            case -1: s << " ERROR: " << Event::name(code); break;
            // An unlisted kind is shown with its number, so the event still leaves a trace: 300
            // gives "PROGRESS: '300': " and the name of the code.
            default: s << " PROGRESS: '" << kind << "': " << Event::name(code); break;
        }
    }
    if (ErrorInfo::showSource_) {
        const char* file = info.file ? info.file : "";
        const char* base = file;
        // Leaves base after the last slash or backslash, so paths of both styles shrink to the
        // file name. A path without a separator stays whole, and a null file prints as an empty
        // name before the line number.
        for (const char* p = file; *p; ++p) {
            if (*p == '/' || *p == '\\') base = p + 1;
        }
        s << " (" << base << ":" << info.line << ")";
    }
    return s.str();
}

// find() and end() are this class's own container members, not the code table lookup above. value
// is written only on a hit, so a caller can preset a default before the call.
bool MicroInfo::getInfo(uint8_t key, std::string& value) const {
    auto it = find(key);
    if (it == end()) return false;
    value = it->second;
    return true;
}

// An entry brings its own leading comma, so an empty object prints nothing and a filled one can
// follow directly after other text. Keys 1 to 6 take the prefix at key - 1; others print as number
// and value, such as ",9:abc".
void MicroInfo::print(std::ostream& out) const {
    static const char* const kPrefixes[] = {",microVERSION:", ",microURL:", ",microATTACH_PORT:",
                                            ",microLOCAL_CONNECTION:", ",microFP:", ",microLOCAL_CONNECTION_PSK:"};
    for (const auto& item : *this) {
        if (item.first >= 1 && item.first <= 6) {
            out << kPrefixes[item.first - 1] << item.second;
        } else {
            // Without the cast an 8-bit unsigned key would be streamed as a character, turning key
            // 65 into "A".
            out << "," << static_cast<unsigned>(item.first) << ":" << item.second;
        }
    }
}

std::ostream& operator<<(std::ostream& out, const MicroInfo& info) {
    info.print(out);
    return out;
}

}  // namespace telvo

namespace telvo {
namespace event_detail {
// Before start-up has read the configuration file the built-in defaults apply.
std::string urlScheme() { return Configuration::instance->urlScheme(!Configuration::valid()); }
// The argument is true until the configuration is valid, which selects the default. It is
// evaluated anew on each call, so texts built after start-up switch to the configured values by
// themselves. Configuration::instance must point to an object by the time the first text is built.
int controllerPort() { return Configuration::instance->controllerPort(!Configuration::valid()); }
int gatewayPort() { return Configuration::instance->gatewayPort(!Configuration::valid()); }
}  // namespace event_detail
}  // namespace telvo
