/*
 * Turns the command line into a DeviceOptions value by looking each option name up in a table of
 * setters. Parsing stops at the first argument it cannot use and reports it through the error
 * text. Rules that involve several options are checked only after the loop, so the order of
 * arguments does not matter.
 */
#include "peers/device/device_options.h"

#include <functional>
#include <map>

namespace telvo::peers {

// This text is separate from the setter table in parse(), so a new option has to be added to both.
const char* DeviceOptions::usage() {
    return "telvo_sim_device --cert=PEM --key=PEM --roots=PEM [--address=127.0.0.1] [--port=0] [--code=8970]\n"
           "  [--clear] [--no-oaep] [--group=1] [--udp=1] [--stun=host:port] [--gateway=ipv4:port]\n"
           "  [--websocket-gateway=URL] [--clear-relay] [--ipx-private=ipv4:port] [--ipx-global=ipv4:port] [--refuse=N]\n"
           "  [--queries=XML --answers=FILE] [--announce-version=TEXT] [--announce-url=URL]\n"
           "  [--html-dd=DIR [--html-dd-port=80]]\n";
}

// On success `error` is not touched, so callers should test the returned optional. When an option
// is repeated, the last value wins.
std::optional<DeviceOptions> DeviceOptions::parse(const std::vector<std::string>& arguments, std::string& error) {
    DeviceOptions o;
    // The setters hold a reference to the local `o`, so the table must not outlive this call. The
    // three that ignore their value (clear, no-oaep, clear-relay) act by being present, while udp
    // is on for any text but "0".
    const std::map<std::string, std::function<void(const std::string&)>> setters{
        {"address", [&](const std::string& v) { o.address = v; }},
        {"port", [&](const std::string& v) { o.port = static_cast<uint16_t>(std::stoul(v)); }},
        {"cert", [&](const std::string& v) { o.cert = v; }},
        {"key", [&](const std::string& v) { o.key = v; }},
        {"roots", [&](const std::string& v) { o.roots = v; }},
        {"code", [&](const std::string& v) { o.cryptoCode = static_cast<uint16_t>(std::stoul(v)); }},
        {"clear", [&](const std::string&) { o.clear = true; }},
        {"no-oaep", [&](const std::string&) { o.oaep = false; }},
        {"group", [&](const std::string& v) { o.group = static_cast<uint32_t>(std::stoul(v)); }},
        {"udp", [&](const std::string& v) { o.udp = v != "0"; }},
        {"stun", [&](const std::string& v) { o.stun = v; }},
        {"gateway", [&](const std::string& v) { o.gateway = v; }},
        {"websocket-gateway", [&](const std::string& v) { o.websocketGateway = v; }},
        {"clear-relay", [&](const std::string&) { o.clearRelay = true; }},
        {"ipx-private", [&](const std::string& v) { o.ipxPrivate = v; }},
        {"ipx-global", [&](const std::string& v) { o.ipxGlobal = v; }},
        {"refuse", [&](const std::string& v) { o.refuse = static_cast<uint32_t>(std::stoul(v)); }},
        {"queries", [&](const std::string& v) { o.queries = v; }},
        {"answers", [&](const std::string& v) { o.answers = v; }},
        {"announce-version", [&](const std::string& v) { o.announceVersion = v; }},
        {"announce-url", [&](const std::string& v) { o.announceUrl = v; }},
        {"html-dd", [&](const std::string& v) { o.htmlDd = v; }},
        {"html-dd-port", [&](const std::string& v) { o.htmlDdPort = static_cast<uint16_t>(std::stoul(v)); }},
    };
    for (const auto& a : arguments) {
        if (a.rfind("--", 0) != 0) {
            error = "unexpected argument " + a;
            return std::nullopt;
        }
        const auto eq = a.find('=');
        // Splits at the first '=', so a URL value may contain more of them. For "--port=80" eq is
        // 6, the name is the 4 characters from position 2, and the value starts at 7.
        const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const auto s = setters.find(name);
        if (s == setters.end()) {
            error = "unknown option " + a;
            return std::nullopt;
        }
        // std::stoul throws on text that does not start with a number or is out of its range. A
        // numeric option without '=' passes an empty string and ends here too.
        try {
            s->second(eq == std::string::npos ? std::string() : a.substr(eq + 1));
        } catch (const std::exception&) {
            error = "bad value in " + a;
            return std::nullopt;
        }
    }
    // An empty value counts as missing, so "--cert=" is refused like no --cert at all.
    if (o.cert.empty() || o.key.empty() || o.roots.empty()) {
        error = "--cert, --key and --roots are required";
        return std::nullopt;
    }
    // The two flags differ exactly when one option is given without the other; both or neither
    // pass.
    if (o.queries.empty() != o.answers.empty()) {
        error = "--queries and --answers go together";
        return std::nullopt;
    }
    return o;
}

}  // namespace telvo::peers
