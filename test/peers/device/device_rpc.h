#pragma once

// The simulated device's application: it answers device requests of the queries in a query
// definition file, with answers scripted in a small text file. One line per query:
//
//   # comment
//   status {"b": 30}          the response values, one JSON object
//   locked exception 4        the application refuses the call with that exception code
//   mirror echo               the response values are the request values of the same names
//   sleepy silent             no answer at all (the client's wait runs out)
//
// A request of a query that has no line, or whose values do not decode, is refused with an
// exception (see Reply); a request naming no known query likewise.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/client/impl/utelvo/query_model.h"

namespace telvo::peers {

class DeviceRpc {
public:
    // Exception codes of the device application.
    static constexpr uint32_t kTooSmall = 5;        // the request's values do not decode
    static constexpr uint32_t kInvalidQueryId = 7;  // no query has the request's identifier
    static constexpr uint32_t kSystemError = 10;    // the query has no scripted answer
    static constexpr uint32_t kNoQueryId = 11;      // the request is too short to hold an identifier

    struct Reply {
        enum Kind { Answer, Exception, Silent } kind = Silent;
        std::vector<uint8_t> bytes;  // Answer: the encoded response values
        uint32_t exception = 0;      // Exception: the code
    };

    // Reads both files; empty with a message naming the file and the line on any error.
    static std::unique_ptr<DeviceRpc> load(const std::string& queriesFile, const std::string& answersFile,
                                           std::string& error);
    // From texts instead of files (the names are used in messages only).
    static std::unique_ptr<DeviceRpc> parse(const std::string& queries, const std::string& answers,
                                            std::string& error);

    Reply answer(const uint8_t* request, size_t length) const;

    // A handler for the data phase's user messages (RPC requests come with tag 0): the answer's
    // bytes, or none; an exception is thrown as a DeviceException (device_data_phase.h), which
    // the data phase sends as a notification.
    typedef std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>& request, uint16_t tag)>
        handler_t;
    static handler_t handler(std::shared_ptr<const DeviceRpc> rpc);

    // Requests answered so far, by query name.
    unsigned calls(const std::string& query) const;

private:
    struct Script {
        Reply::Kind kind = Reply::Silent;
        std::vector<uint8_t> bytes;
        uint32_t exception = 0;
        bool echo = false;
    };

    std::shared_ptr<QueryModelMap> queries_;
    std::map<uint32_t, std::shared_ptr<QueryModel>> byId_;
    std::map<std::string, Script> scripts_;
    mutable std::map<std::string, unsigned> calls_;
    mutable std::mutex callsMutex_;
};

}  // namespace telvo::peers
