#pragma once

// Turns the query string of a device URL into the request values of one query call: one URL
// parameter per request parameter (defaults fill the gaps), or one JSON document in "json".

#include <map>
#include <memory>
#include <string>

namespace telvo {

class QueryModel;
class QueryInstance;
class QueryParserImpl;

class QueryParser {
public:
    QueryParser();
    ~QueryParser();
    QueryParser(const QueryParser&) = delete;
    QueryParser& operator=(const QueryParser&) = delete;

    // query: the URL's query string without "?". extraParameters count as well; the query string's
    // pairs win. On failure: no instance, an event code and an HTML-marked message.
    std::shared_ptr<QueryInstance> parse(const std::string& query,
                                         const std::map<std::string, std::string>& extraParameters,
                                         const std::shared_ptr<QueryModel>& model, int& errorCode,
                                         std::string& errorMessage);

private:
    std::unique_ptr<QueryParserImpl> impl_;
};

}  // namespace telvo
