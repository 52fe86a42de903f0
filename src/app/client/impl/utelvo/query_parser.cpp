/*
 * Merges the caller's extra parameters with the pairs of a query string and builds a QueryInstance
 * from the result. A merged entry called "json" selects the JSON path, where the instance reads
 * its values from the parsed document; otherwise the model's request parameters are looked up by
 * name and parsed from text one after the other. QueryParser only forwards to QueryParserImpl,
 * which keeps nothing between calls. Failures yield a null pointer, with the reason passed through
 * the two error arguments.
 */
#include "app/client/impl/utelvo/query_parser.h"

#include <exception>

#include <json/json.h>

#include "app/client/impl/utelvo/parameter_instance.h"
#include "base/event.h"
#include "base/log.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

class QueryParserImpl {
public:
    std::shared_ptr<QueryInstance> parse(const std::string& query, const std::map<std::string, std::string>& extra,
                                         const std::shared_ptr<QueryModel>& model, int& errorCode,
                                         std::string& errorMessage) const;

private:
    static std::shared_ptr<QueryInstance> parseJson(const std::string& text, const std::shared_ptr<QueryModel>& model,
                                                    int& errorCode, std::string& errorMessage);
    static std::shared_ptr<QueryInstance> parseParameters(const std::map<std::string, std::string>& parameters,
                                                          const std::shared_ptr<QueryModel>& model, int& errorCode,
                                                          std::string& errorMessage);
};

std::shared_ptr<QueryInstance> QueryParserImpl::parse(const std::string& query,
                                                      const std::map<std::string, std::string>& extra,
                                                      const std::shared_ptr<QueryModel>& model, int& errorCode,
                                                      std::string& errorMessage) const {
    // Works on a copy because extra is const and the query string is merged over it: extra id=1
    // with the query "id=3" ends as id=3.
    std::map<std::string, std::string> parameters = extra;
    if (!query.empty()) HttpUtils::parseQueryString(query, parameters, true);

    const std::size_t required = model->request().parameters().size();
    // Defaults do not count here: a query string is needed whenever the query takes parameters.
    if (query.empty() && extra.empty() && required > 0) {
        // Reached only when both sources are empty. If the one parameter of a request has a
        // default, an empty query string still ends here, while "x=1" gets past and lets
        // parseParameters apply that default.
        errorCode = Event::QUERY_MODEL_MISSING_PARAMETER;
        errorMessage = "No parameters specified for request <b>'" + model->name() + "'</b>, although it requires " +
                       std::to_string(required) + " parameter" + (required >= 2 ? "s" : "");
        return nullptr;
    }

    // A "json" entry takes over the whole request: the other entries are not looked at, and a
    // request parameter that is itself named "json" cannot be given as a plain value.
    const auto json = parameters.find("json");
    if (json != parameters.end()) return parseJson(json->second, model, errorCode, errorMessage);
    return parseParameters(parameters, model, errorCode, errorMessage);
}

std::shared_ptr<QueryInstance> QueryParserImpl::parseJson(const std::string& text,
                                                          const std::shared_ptr<QueryModel>& model, int& errorCode,
                                                          std::string& errorMessage) {
    Json::Value root;
    std::string errors;
    // Stays false when the reader throws, so a reported error and a thrown one leave through the
    // same branch below, with their text in errors.
    bool parsed = false;
    try {
        const Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception& e) {
        // The reader throws instead of reporting for some inputs (nesting beyond its limit).
        errors = e.what();
    }
    if (!parsed) {
        TLOG_ERROR << "error parsing json doc";
        errorCode = Event::QUERY_JSON_PARSE_ERROR;
        errorMessage = errors;
        return nullptr;
    }
    auto instance = std::make_shared<QueryInstance>(model);
    if (!instance->parse(root, errorCode, errorMessage)) return nullptr;
    return instance;
}

std::shared_ptr<QueryInstance> QueryParserImpl::parseParameters(const std::map<std::string, std::string>& parameters,
                                                                const std::shared_ptr<QueryModel>& model,
                                                                int& errorCode, std::string& errorMessage) {
    auto instance = std::make_shared<QueryInstance>(model);
    // Walks the model's parameters rather than the map, so values are appended in the model's
    // order whatever the order in the URL, and entries the model does not know are ignored. The
    // first failure ends the loop, so a message names one parameter.
    for (const auto& parameter : model->request().parameters()) {
        const std::string& name = parameter->name();
        std::shared_ptr<ParameterInstance> value = ParameterInstance::create(parameter);
        const auto given = parameters.find(name);
        // A name that is present is parsed even if its text is empty; the default is for absent
        // names only.
        if (given != parameters.end()) {
            if (!value->parse(given->second)) {
                errorCode = Event::QUERY_MODEL_PARAMETER_PARSE_ERROR;
                errorMessage = "Could not parse parameter <b>" + name + "</b> (=" + given->second + ") as type " +
                               parameterTypeToString(parameter->type());
                return nullptr;
            }
        } else if (parameter->defaultValue().empty()) {
            // An empty default text counts as having no default, so such a parameter has to be
            // given.
            errorCode = Event::QUERY_MODEL_MISSING_PARAMETER;
            errorMessage = "Missing parameter <b>" + name + "</b> for request '" + model->name() + "'";
            return nullptr;
        } else if (!value->parse(parameter->defaultValue())) {
            errorCode = Event::QUERY_MODEL_PARAMETER_PARSE_ERROR;
            errorMessage = "Could not parse default parameter <b>" + name + "</b> (=" + parameter->defaultValue() +
                           ") as type " + parameterTypeToString(parameter->type());
            return nullptr;
        }
        instance->request().append(std::move(value));
    }
    return instance;
}

QueryParser::QueryParser() : impl_(std::make_unique<QueryParserImpl>()) {}

// Defined here because destroying the unique_ptr needs the complete QueryParserImpl, which the
// header only declares.
QueryParser::~QueryParser() = default;

std::shared_ptr<QueryInstance> QueryParser::parse(const std::string& query,
                                                  const std::map<std::string, std::string>& extraParameters,
                                                  const std::shared_ptr<QueryModel>& model, int& errorCode,
                                                  std::string& errorMessage) {
    return impl_->parse(query, extraParameters, model, errorCode, errorMessage);
}

}  // namespace telvo
