/*
 * Translates between the type names of the query definitions and the enumeration, tells how many
 * bytes values need on the wire, and constructs the parameter and query models. The name table,
 * the simple-type test and the width switch all depend on the enumeration's numbers or members, so
 * a new type has to be fitted into each of them. minWireSize() builds on the last two.
 */
#include "app/client/impl/utelvo/query_model.h"

#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

// Indexed by the enumeration's number, so the order must match it: "float" stands at 6, the value
// of pt_float.
const char* const typeTexts[] = {"uint8", "uint16", "uint32", "int8", "int16",
                                 "int32", "float",  "double", "raw",  "list"};
constexpr unsigned typeCount = sizeof(typeTexts) / sizeof(typeTexts[0]);

}  // namespace

bool parseParameterType(parameter_type_t& type, const std::string& text) {
    for (unsigned i = 0; i < typeCount; ++i) {
        if (text == typeTexts[i]) {
            type = static_cast<parameter_type_t>(i);
            return true;
        }
    }
    return false;
}

std::string parameterTypeToString(parameter_type_t type) {
    // As unsigned, a negative value becomes a huge index and fails the same single comparison.
    const unsigned index = static_cast<unsigned>(type);
    // A value outside the table comes only from a programming error; messages still need a text,
    // and ending the host process over a message would be far worse.
    return index < typeCount ? typeTexts[index] : "unknown";
}

bool parseParameterRepresentation(parameter_representation_t& representation, const std::string& text) {
    if (text != "hex") return false;
    representation = pr_hex;
    return true;
}

// Relies on the simple types being numbered without a gap from 0 up to pt_double.
bool isSimpleType(parameter_type_t type) { return static_cast<unsigned>(type) <= pt_double; }

unsigned simpleTypeWidth(parameter_type_t type) {
    switch (type) {
        case pt_uint8:
        case pt_int8:
            return 1;
        case pt_uint16:
        case pt_int16:
            return 2;
        case pt_uint32:
        case pt_int32:
        case pt_float:
            return 4;
        case pt_double:
            return 8;
        default:
            return 0;
    }
}

unsigned ParameterContainer::minWireSize() const {
    unsigned size = 0;
    for (const auto& p : parameters_) {
        // Raw values and lists may be empty: their length or count field is all they need.
        size += isSimpleType(p->type()) ? simpleTypeWidth(p->type()) : 2;
    }
    return size;
}

ParameterModel::ParameterModel(std::string name, parameter_type_t type,
                               parameter_representation_t representation, std::string defaultValue,
                               std::shared_ptr<ParameterContainer> elements)
    : name_(std::move(name)),
      type_(type),
      representation_(representation),
      defaultValue_(std::move(defaultValue)),
      elements_(std::move(elements)) {
    // Tests the member, since the argument has been moved from.
    if (type_ == pt_list && !elements_) elements_ = std::make_shared<ParameterContainer>();
}

QueryModel::QueryModel(std::string name, uint32_t id, std::string description, std::string templateName)
    : name_(std::move(name)),
      description_(std::move(description)),
      id_(id),
      templateName_(std::move(templateName)),
      request_(this),
      response_(this) {
    request_.setQueryId(id_);
}

QueryModel::~QueryModel() { TLOG_TRACE << "query model destroyed " << name_; }

}  // namespace telvo
