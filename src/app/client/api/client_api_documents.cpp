/*
 * Converts internal results into the plain forms of the C interface: allocated text and arrays,
 * status numbers and connection types. The functions share no state and can be called in any
 * order. Blocks handed out come from calloc and strdup, so ownership passes to the receiver and
 * they are released with free, not delete. Bad input or failed lookups are reported through the
 * return value, and parseAuthPairs and findSkins also log the cause.
 */
#include "app/client/api/client_api_documents.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include <boost/filesystem.hpp>
#include <json/json.h>

#include "base/log.h"
#include "crypto/cert_file_cache.h"
#include "telvo_client_api.h"

namespace telvo {

TELVO_LOG_MODULE(APP);

std::string jsonErrorDocument(int eventCode, const std::string& header, const std::string& body,
                              const std::string& detail) {
    // The members go into an inner object first, since the assignment to document["error"] copies
    // it; anything added to it afterwards would not reach the text.
    Json::Value error(Json::objectValue);
    error["event"] = eventCode;
    error["header"] = header;
    error["body"] = body;
    error["detail"] = detail;
    Json::Value document(Json::objectValue);
    document["error"] = error;
    std::ostringstream out;
    out << document;
    return out.str();
}

char* jsonErrorDocumentCopy(int eventCode, const std::string& header, const std::string& body,
                            const std::string& detail) {
    return strdup(jsonErrorDocument(eventCode, header, body, detail).c_str());
}

bool toStringArray(const std::vector<std::string>& strings, char*** out, int* count) {
    // calloc zeroes the extra slot, which gives the closing null pointer without a separate write.
    // An empty vector therefore still yields a real block, holding just that null, with count 0.
    char** block = static_cast<char**>(std::calloc(strings.size() + 1, sizeof(char*)));
    if (block == nullptr) return false;
    for (size_t i = 0; i < strings.size(); ++i) {
        block[i] = strdup(strings[i].c_str());
        if (block[i] == nullptr) {
            // Slots before i hold finished copies. They are released with the block, because the
            // caller gets no pointer through which to free them.
            for (size_t j = 0; j < i; ++j) std::free(block[j]);
            std::free(block);
            return false;
        }
    }
    *out = block;
    *count = static_cast<int>(strings.size());
    return true;
}

int mapFileCacheErrorToTelvoStatus(int result) {
    // The result is used directly as the index, so the order of the entries must follow the
    // numbering of the results. For example, 2 gives TELVO_CERT_SAVING_FAILED (9), while -1 or 14
    // falls outside the 14 entries and gives TELVO_FAILED (18).
    static const int statuses[] = {
        TELVO_OK,                  // ok
        TELVO_FAILED,              // failed
        TELVO_CERT_SAVING_FAILED,  // exists
        TELVO_CERT_UNREADABLE,     // noFileName
        TELVO_CERT_UNREADABLE,     // idNotFound
        TELVO_CERT_UNREADABLE,     // certMissing
        TELVO_CERT_UNREADABLE,     // keyMissing
        TELVO_CERT_SAVING_FAILED,  // keyRenameFailed
        TELVO_CERT_SAVING_FAILED,  // keyRemoveFailed
        TELVO_CERT_UNREADABLE,     // noKeys
        TELVO_CERT_SAVING_FAILED,  // pendingKeyFailed
        TELVO_CERT_SAVING_FAILED,  // pendingRemoveFailed
        TELVO_CERT_UNREADABLE,     // emptyPassword
        TELVO_CERT_UNREADABLE,     // emptyCommonName
    };
    if (result < 0 || result >= static_cast<int>(sizeof(statuses) / sizeof(statuses[0]))) return TELVO_FAILED;
    return statuses[result];
}

bool parseAuthPairs(const std::string& json, std::map<std::string, std::string>& pairs) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // Without this, text after the closing brace would be ignored and the input accepted.
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) {
        TLOG_ERROR << "Basestation authentication data is not JSON: " << errors;
        return false;
    }
    if (!root.isObject()) {
        TLOG_ERROR << "Basestation authentication data is not a JSON object";
        return false;
    }
    // Members collect in a local map, so a nested value found halfway leaves the caller's map as
    // it was. On success the swap replaces the old pairs instead of merging with them.
    // {"a":1,"b":true,"c":null} gives "1", "true" and an empty string.
    std::map<std::string, std::string> parsed;
    for (const std::string& name : root.getMemberNames()) {
        const Json::Value& value = root[name];
        if (value.isArray() || value.isObject()) {
            TLOG_ERROR << "Basestation authentication member '" << name << "' is not a plain value";
            return false;
        }
        parsed[name] = value.isNull() ? std::string() : value.asString();
    }
    pairs.swap(parsed);
    return true;
}

int toTelvoConnectionType(int connectionKind) {
    switch (connectionKind) {
        case 0:  // P2P
            return TELVO_CONNECTION_TYPE_PEER_TO_PEER;
        case 1:  // TCP
        case 2:  // HTTP
            return TELVO_CONNECTION_TYPE_RELAY;
        case 3:  // LocalLegacy
        case 4:  // LocalConnection
            return TELVO_CONNECTION_TYPE_LOCAL;
        default:  // Framing, Unknown and anything else
            return TELVO_CONNECTION_TYPE_UNKNOWN;
    }
}

bool findSkins(const std::string& directory, std::vector<std::string>& names) {
    const boost::filesystem::path path = boost::filesystem::path(directory) / "skins";
    // A missing folder throws when the iterator is built, a read error while it advances; both end
    // in the same false.
    try {
        for (boost::filesystem::directory_iterator it(path), end; it != end; ++it) {
            names.push_back(it->path().filename().string());
        }
    } catch (const std::exception&) {
        TLOG_WARN << "directory iterator throwed an exception when trying to iterate throug " << path.string();
        return false;
    }
    return true;
}

bool sameDirectory(const std::string& a, const std::string& b) {
    // Compares what the paths resolve to, not their spelling, so a symbolic link matches its
    // target. The error code overload keeps a failed lookup from throwing.
    boost::system::error_code ec;
    return boost::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace telvo
