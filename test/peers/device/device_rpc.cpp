/*
 * Turns the query definitions and the answers script into lookup tables once, then answers
 * requests from them. Fixed answers are encoded while the script is read, so a request only needs
 * its identifier looked up, its values decoded and the stored bytes copied; an echo is encoded per
 * request from the decoded values. After parsing, the tables are only read, and the call counters
 * are the one state that changes, under their own mutex.
 */
#include "peers/device/device_rpc.h"

#include "peers/device/device_data_phase.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include <json/json.h>

#include "app/client/impl/utelvo/parameter_instance.h"
#include "app/client/impl/utelvo/query_model_factory.h"
#include "util/buffer.h"

namespace telvo::peers {

namespace {

bool readFile(const std::string& path, std::string& text, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

// The response values of `model` from a JSON object, encoded.
bool encodeResponse(const std::shared_ptr<QueryModel>& model, const Json::Value& values, std::vector<uint8_t>& bytes,
                    std::string& error) {
    QueryInstance instance(model);
    int code = 0;
    if (!instance.response().parse(values, code, error)) return false;
    OBufferOwner out(kMaxDeviceMessageSize);
    // The encoder may fail without a message; an empty one is taken to mean that the buffer, sized
    // to one device message, ran out.
    if (!instance.response().encode(&out, code, error)) {
        if (error.empty()) error = "the answer does not fit in one device message";
        return false;
    }
    bytes.assign(out.start(), out.start() + out.used());
    return true;
}

}  // namespace

std::unique_ptr<DeviceRpc> DeviceRpc::load(const std::string& queriesFile, const std::string& answersFile,
                                           std::string& error) {
    std::string queries;
    std::string answers;
    // The second file is not read when the first fails, so the error names the file that could not
    // be opened.
    if (!readFile(queriesFile, queries, error) || !readFile(answersFile, answers, error)) return nullptr;
    auto rpc = parse(queries, answers, error);
    // The message from parsing does not say which text it concerns beyond an answers line, so both
    // file names go in front.
    if (!rpc) error = queriesFile + " / " + answersFile + ": " + error;
    return rpc;
}

std::unique_ptr<DeviceRpc> DeviceRpc::parse(const std::string& queries, const std::string& answers,
                                            std::string& error) {
    std::unique_ptr<DeviceRpc> rpc(new DeviceRpc());
    FormattedErrorHandler handler;
    int code = 0;
    rpc->queries_ = QueryModelFactory(&handler, queries).findAll(code);
    if (!rpc->queries_) {
        error = "query definitions do not parse";
        for (const std::string& line : handler.lines_) error += ": " + line;
        return nullptr;
    }
    // Requests carry the identifier while the script uses names, hence a second index over the
    // same models.
    for (const auto& q : *rpc->queries_) rpc->byId_[q.second->id()] = q.second;

    std::istringstream lines(answers);
    std::string line;
    // Blank and comment lines are counted too, so that the number in a message matches the line in
    // an editor.
    for (int number = 1; std::getline(lines, line); ++number) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        // Splits the line at the first blank after the name: "locked exception 4" gives the name
        // "locked" and the rest "exception 4". A name standing alone leaves the rest empty.
        const auto nameEnd = line.find_first_of(" \t", first);
        const std::string name = line.substr(first, nameEnd == std::string::npos ? std::string::npos : nameEnd - first);
        const auto restStart = nameEnd == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", nameEnd);
        std::string rest = restStart == std::string::npos ? "" : line.substr(restStart);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
        const std::string where = "answers line " + std::to_string(number) + ": ";
        const auto query = rpc->queries_->find(name);
        if (query == rpc->queries_->end()) {
            error = where + "no query named " + name;
            return nullptr;
        }
        Script script;
        if (rest == "echo") {
            script.kind = Reply::Answer;
            script.echo = true;
        } else if (rest == "silent") {
            script.kind = Reply::Silent;
        } else if (rest.rfind("exception", 0) == 0) {
            // Starts after the 9 letters of "exception". This stream hides the line counter of the
            // same name, which is already part of `where`.
            std::istringstream number(rest.substr(9));
            unsigned long value = 0;
            if (!(number >> value) || value > 0xffffffffUL || value == 3) {
                // Code 3 is how a device acknowledges a request, not an exception.
                error = where + "exception needs a code other than 3";
                return nullptr;
            }
            script.kind = Reply::Exception;
            script.exception = static_cast<uint32_t>(value);
        } else {
            Json::Value values;
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            std::string problem;
            // Encoding here makes values that do not fit the query's response stop the load with a
            // line number, instead of failing at the first request.
            if (!reader->parse(rest.data(), rest.data() + rest.size(), &values, &problem) ||
                !encodeResponse(query->second, values, script.bytes, problem)) {
                error = where + problem;
                return nullptr;
            }
            script.kind = Reply::Answer;
        }
        // When a name has several lines, the last one wins.
        rpc->scripts_[name] = std::move(script);
    }
    return rpc;
}

// The reply starts as an exception, so each early return needs to set only the code. The checks go
// from identifier to known query to decodable values to script, and the first that fails decides
// the code.
DeviceRpc::Reply DeviceRpc::answer(const uint8_t* request, size_t length) const {
    Reply reply;
    reply.kind = Reply::Exception;
    // The length is capped before it is narrowed to unsigned, so a huge size cannot wrap to a
    // small one.
    IBuffer in(request, static_cast<unsigned>(length > kMaxDeviceMessageSize ? kMaxDeviceMessageSize : length));
    uint32_t id = 0;
    // The identifier is read through a temporary copy, which leaves `in` at the start of the
    // request for the decode below.
    if (!IBuffer(in).read(id)) {
        reply.exception = kNoQueryId;
        return reply;
    }
    const auto model = byId_.find(id);
    if (model == byId_.end()) {
        reply.exception = kInvalidQueryId;
        return reply;
    }
    const std::string& name = model->second->name();
    {
        // Counted before the values are decoded, so refused requests of a known query count as
        // well. The lock covers only the counter.
        std::lock_guard<std::mutex> guard(callsMutex_);
        ++calls_[name];
    }
    QueryInstance instance(model->second);
    if (!instance.request().decode(&in)) {
        reply.exception = kTooSmall;
        return reply;
    }
    const auto script = scripts_.find(name);
    if (script == scripts_.end()) {
        reply.exception = kSystemError;
        return reply;
    }
    reply.kind = script->second.kind;
    reply.exception = script->second.exception;
    reply.bytes = script->second.bytes;
    if (script->second.echo) {
        std::string problem;
        // The decoded request becomes JSON and is encoded as the response. If the response cannot
        // take those values, the reply turns back into an exception.
        if (!encodeResponse(model->second, instance.request().toJSON(), reply.bytes, problem)) {
            reply.kind = Reply::Exception;
            reply.exception = kSystemError;
        }
    }
    return reply;
}

DeviceRpc::handler_t DeviceRpc::handler(std::shared_ptr<const DeviceRpc> rpc) {
    // The captured pointer keeps the tables alive as long as any copy of the handler exists.
    return [rpc](const std::vector<uint8_t>& request, uint16_t) -> std::optional<std::vector<uint8_t>> {
        Reply reply = rpc->answer(request.data(), request.size());
        if (reply.kind == Reply::Answer) return std::move(reply.bytes);
        if (reply.kind == Reply::Exception) throw DeviceException{reply.exception};
        return std::nullopt;
    };
}

unsigned DeviceRpc::calls(const std::string& query) const {
    std::lock_guard<std::mutex> guard(callsMutex_);
    // Looks up without inserting, so asking about a query that was never called leaves the map
    // unchanged.
    const auto it = calls_.find(query);
    return it == calls_.end() ? 0 : it->second;
}

}  // namespace telvo::peers
