#include "app/client/impl/utelvo/query_model_factory.h"

#include <cstring>

#include <mxml.h>

#include "app/client/impl/utelvo/parameter_forms.h"
#include "base/event.h"
#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

// Mini-XML keeps its error callback per thread, so the handler of the parse running on this
// thread is kept per thread too: parses on other threads never see each other's messages.
thread_local TelvoXmlErrorHandler* currentHandler = nullptr;

void xmlErrorCallback(const char* message) {
    if (currentHandler != nullptr && message != nullptr) currentHandler->report(message);
}

class HandlerScope {
public:
    explicit HandlerScope(TelvoXmlErrorHandler* handler) : previous_(currentHandler) {
        currentHandler = handler;
        mxmlSetErrorCallback(xmlErrorCallback);
    }
    ~HandlerScope() { currentHandler = previous_; }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    TelvoXmlErrorHandler* previous_;
};

// Type callback of the shape pass: it keeps no text at all. Mini-XML gives text that follows the
// closed top element no parent and never frees it; the model reads only elements and attributes,
// and the first pass has already checked the text (its entities) below a node of our own.
mxml_type_t ignoreText(mxml_node_t*) { return MXML_IGNORE; }

struct TreeDeleter {
    void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};

bool isElementNamed(mxml_node_t* node, const char* name) {
    if (mxmlGetType(node) != MXML_ELEMENT) return false;
    const char* element = mxmlGetElement(node);
    return element != nullptr && std::strcmp(element, name) == 0;
}

mxml_node_t* nextElementNamed(mxml_node_t* node, const char* name) {
    for (; node != nullptr; node = mxmlGetNextSibling(node)) {
        if (isElementNamed(node, name)) return node;
    }
    return nullptr;
}

mxml_node_t* childNamed(mxml_node_t* parent, const char* name) {
    return nextElementNamed(mxmlGetFirstChild(parent), name);
}

bool attribute(mxml_node_t* node, const char* name, std::string& value) {
    const char* text = mxmlElementGetAttr(node, name);
    if (text == nullptr) return false;
    value = text;
    return true;
}

// Decimal digits with one optional sign; a minus sign gives the value modulo 2^32.
bool parseQueryId(const std::string& text, uint32_t& id, std::string& why) {
    int64_t value = 0;
    if (!parseIntegerText(text, value, why)) return false;
    if (value > 4294967295ll || value < -4294967295ll) {
        why = "out of the range of an unsigned 32-bit number";
        return false;
    }
    id = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

void FormattedErrorHandler::report(const std::string& message) {
    lines_.push_back("Model parse error in document : " + message);
}

class QueryModelFactoryImpl {
public:
    QueryModelFactoryImpl(TelvoXmlErrorHandler* handler, const std::string& text)
        : handler_(handler), text_(text) {}

    std::shared_ptr<QueryModelMap> parse();

private:
    std::shared_ptr<QueryModel> buildQuery(mxml_node_t* node);
    bool readParameters(mxml_node_t* parent, ParameterContainer& container, unsigned depth);
    std::shared_ptr<ParameterModel> buildParameter(mxml_node_t* node);
    std::shared_ptr<ParameterModel> buildList(mxml_node_t* node, unsigned depth);

    TelvoXmlErrorHandler* handler_;
    std::string text_;
};

std::shared_ptr<QueryModelMap> QueryModelFactoryImpl::parse() {
    HandlerScope scope(handler_);
    // Mini-XML loses the element it was filling when an attribute of a top-level element is
    // malformed. Below a node of our own nothing is lost, so a first pass there reports the syntax
    // errors; only a text that passes it is loaded again without a top node, which gives the
    // document its own shape (a declaration encloses what follows it, a second top-level node is
    // refused) and cannot fail inside an attribute any more.
    {
        std::unique_ptr<mxml_node_t, TreeDeleter> top(mxmlNewElement(MXML_NO_PARENT, "document"));
        if (!top || mxmlLoadString(top.get(), text_.c_str(), MXML_NO_CALLBACK) == nullptr) return nullptr;
    }
    std::unique_ptr<mxml_node_t, TreeDeleter> document(mxmlLoadString(nullptr, text_.c_str(), ignoreText));
    if (!document) return nullptr;

    mxml_node_t* first = document.get();
    mxml_node_t* queries = isElementNamed(first, "utelvo_queries") ? first : childNamed(first, "utelvo_queries");
    mxml_node_t* query = queries != nullptr ? childNamed(queries, "query") : nullptr;
    if (query == nullptr) {
        TLOG_WARN << "No query element found in model input";
        return nullptr;
    }

    auto map = std::make_shared<QueryModelMap>();
    for (; query != nullptr; query = nextElementNamed(mxmlGetNextSibling(query), "query")) {
        std::shared_ptr<QueryModel> model = buildQuery(query);
        if (!model) return nullptr;
        (*map)[model->name()] = model;
    }
    return map;
}

std::shared_ptr<QueryModel> QueryModelFactoryImpl::buildQuery(mxml_node_t* node) {
    std::string idText;
    if (!attribute(node, "id", idText)) return nullptr;
    uint32_t id = 0;
    std::string why;
    if (!parseQueryId(idText, id, why)) {
        TLOG_WARN << "Bad query id ('" << idText << "') in model input: " << why;
        return nullptr;
    }
    std::string name;
    if (!attribute(node, "name", name)) return nullptr;
    std::string description;
    if (!attribute(node, "description", description)) description = name;
    std::string templateName;
    if (!attribute(node, "template", templateName)) templateName = name + ".tpt";
    auto model = std::make_shared<QueryModel>(name, id, description, templateName);

    mxml_node_t* request = childNamed(node, "request");
    if (request == nullptr) {
        TLOG_DEBUG << "No request found";
        return nullptr;
    }
    if (mxmlGetFirstChild(request) == nullptr) {
        TLOG_DEBUG << "No request parameters found";
    } else if (!readParameters(request, model->request(), 0)) {
        return nullptr;
    }

    mxml_node_t* response = childNamed(node, "response");
    if (response == nullptr) {
        TLOG_DEBUG << "No response found";
        return nullptr;
    }
    std::string format;
    model->response().setJsonFormat(attribute(response, "format", format) && format.find("json") != std::string::npos);
    if (mxmlGetFirstChild(response) == nullptr) {
        TLOG_DEBUG << "No response parameters found";
    } else if (!readParameters(response, model->response(), 0)) {
        return nullptr;
    }
    return model;
}

bool QueryModelFactoryImpl::readParameters(mxml_node_t* parent, ParameterContainer& container, unsigned depth) {
    for (mxml_node_t* child = mxmlGetFirstChild(parent); child != nullptr; child = mxmlGetNextSibling(child)) {
        std::shared_ptr<ParameterModel> parameter;
        if (isElementNamed(child, "list")) {
            parameter = buildList(child, depth + 1);
        } else if (isElementNamed(child, "parameter")) {
            parameter = buildParameter(child);
        } else {
            continue;
        }
        if (!parameter) return false;
        container.add(std::move(parameter));
    }
    return true;
}

std::shared_ptr<ParameterModel> QueryModelFactoryImpl::buildParameter(mxml_node_t* node) {
    std::string name;
    if (!attribute(node, "name", name)) {
        TLOG_WARN << "Invalid parameter name (empty)";
        return nullptr;
    }
    std::string defaultValue;
    attribute(node, "default", defaultValue);
    parameter_representation_t representation = pr_plain;
    std::string text;
    if (attribute(node, "representation", text) && !parseParameterRepresentation(representation, text)) {
        return nullptr;
    }
    if (!attribute(node, "type", text)) {
        TLOG_WARN << "mo parameter type";
        return nullptr;
    }
    if (text.empty()) {
        TLOG_WARN << "Invalid parameter type (empty)";
        return nullptr;
    }
    parameter_type_t type = pt_uint8;
    if (!parseParameterType(type, text)) return nullptr;
    // A list declared this way has no element parameters: its records are empty.
    return std::make_shared<ParameterModel>(name, type, representation, defaultValue);
}

std::shared_ptr<ParameterModel> QueryModelFactoryImpl::buildList(mxml_node_t* node, unsigned depth) {
    std::string name;
    if (!attribute(node, "name", name)) {
        TLOG_WARN << "Invalid parameter name (empty)";
        return nullptr;
    }
    if (depth > kMaxListDepth) {
        const std::string message = "List '" + name + "' is nested deeper than " + std::to_string(kMaxListDepth) +
                                    " levels";
        TLOG_WARN << message;
        if (handler_ != nullptr) handler_->report(message);
        return nullptr;
    }
    auto elements = std::make_shared<ParameterContainer>();
    if (mxmlGetFirstChild(node) == nullptr) {
        TLOG_DEBUG << "No request parameters found";
    } else if (!readParameters(node, *elements, depth)) {
        return nullptr;
    }
    return std::make_shared<ParameterModel>(name, pt_list, pr_plain, std::string(), std::move(elements));
}

QueryModelFactory::QueryModelFactory(TelvoXmlErrorHandler* handler, const std::string& text)
    : impl_(std::make_unique<QueryModelFactoryImpl>(handler, text)) {}

QueryModelFactory::~QueryModelFactory() = default;

std::shared_ptr<QueryModelMap> QueryModelFactory::findAll(int& errorCode) {
    std::shared_ptr<QueryModelMap> map = impl_->parse();
    if (!map) errorCode = Event::QUERY_MODEL_PARSE_ERROR;
    return map;
}

}  // namespace telvo
