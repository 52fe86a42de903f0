#pragma once

// Reads a query definition text (root element utelvo_queries) into query models.

#include <list>
#include <memory>
#include <string>

#include "app/client/impl/utelvo/query_model.h"

namespace telvo {

// Receives the XML reader's messages. Owned by the caller of the factory, never deleted through
// this base.
class TelvoXmlErrorHandler {
public:
    virtual bool ok() = 0;
    virtual void reset() = 0;
    virtual void report(const std::string& message) = 0;

protected:
    ~TelvoXmlErrorHandler() = default;
};

// Collects messages as lines that its users read directly.
class FormattedErrorHandler : public TelvoXmlErrorHandler {
public:
    bool ok() override { return lines_.empty(); }
    void reset() override { lines_.clear(); }
    void report(const std::string& message) override;

    std::list<std::string> lines_;
};

class QueryModelFactoryImpl;

class QueryModelFactory {
public:
    // Keeps a copy of the text; nothing is parsed yet. The handler may be null.
    QueryModelFactory(TelvoXmlErrorHandler* handler, const std::string& text);
    ~QueryModelFactory();
    QueryModelFactory(const QueryModelFactory&) = delete;
    QueryModelFactory& operator=(const QueryModelFactory&) = delete;

    // Parses the text anew on every call. A document that fails anywhere gives no map at all and
    // errorCode QUERY_MODEL_PARSE_ERROR. Safe to call from several threads on separate factories:
    // each handler receives only the messages of its own document.
    std::shared_ptr<QueryModelMap> findAll(int& errorCode);

private:
    std::unique_ptr<QueryModelFactoryImpl> impl_;
};

}  // namespace telvo
