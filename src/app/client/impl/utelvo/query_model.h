#pragma once

// The schema of a device interface: named queries, each with an identifier and ordered request
// and response parameters. Models are built once by QueryModelFactory and never changed after;
// they are shared read-only by every value built from them and by any number of threads.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace telvo {

// The stored numbers are part of the file format's vocabulary; keep them.
enum parameter_type_t {
    pt_uint8 = 0,
    pt_uint16 = 1,
    pt_uint32 = 2,
    pt_int8 = 3,
    pt_int16 = 4,
    pt_int32 = 5,
    pt_float = 6,
    pt_double = 7,
    pt_raw = 8,
    pt_list = 9,
};

enum parameter_representation_t {
    pr_plain = 0,
    pr_hex = 1,
};

// A raw value and a list both carry a 16-bit length or count on the wire.
constexpr unsigned kMaxRawLength = 65535;
constexpr unsigned kMaxListRecords = 65535;
// Lists nest; a deeper file is refused so that no recursion over a model can run away.
constexpr unsigned kMaxListDepth = 32;

// Exact, case-sensitive texts of the file format. The type is left unchanged on false.
bool parseParameterType(parameter_type_t& type, const std::string& text);
// "unknown" for a value outside the enumeration.
std::string parameterTypeToString(parameter_type_t type);
// Only "hex" is accepted.
bool parseParameterRepresentation(parameter_representation_t& representation, const std::string& text);
// uint8 to double.
bool isSimpleType(parameter_type_t type);
// Bytes of a simple type on the wire; 0 for raw, list and unknown values.
unsigned simpleTypeWidth(parameter_type_t type);

class ParameterModel;

// The ordered parameters of one request, response or list record. Duplicate names stay separate.
class ParameterContainer {
public:
    ParameterContainer() = default;
    ParameterContainer(const ParameterContainer&) = delete;
    ParameterContainer& operator=(const ParameterContainer&) = delete;
    virtual ~ParameterContainer() = default;

    const std::vector<std::shared_ptr<ParameterModel>>& parameters() const { return parameters_; }
    void add(std::shared_ptr<ParameterModel> parameter) { parameters_.push_back(std::move(parameter)); }
    // The fewest bytes one set of these parameters takes on the wire.
    unsigned minWireSize() const;

private:
    std::vector<std::shared_ptr<ParameterModel>> parameters_;
};

class ParameterModel {
public:
    // A list parameter always gets an element container (empty when none is declared).
    ParameterModel(std::string name, parameter_type_t type, parameter_representation_t representation,
                   std::string defaultValue, std::shared_ptr<ParameterContainer> elements = nullptr);
    ParameterModel(const ParameterModel&) = delete;
    ParameterModel& operator=(const ParameterModel&) = delete;

    const std::string& name() const { return name_; }
    parameter_type_t type() const { return type_; }
    parameter_representation_t representation() const { return representation_; }
    const std::string& defaultValue() const { return defaultValue_; }
    // Set for list parameters only.
    const std::shared_ptr<ParameterContainer>& elements() const { return elements_; }

private:
    std::string name_;
    parameter_type_t type_;
    parameter_representation_t representation_;
    std::string defaultValue_;
    std::shared_ptr<ParameterContainer> elements_;
};

class QueryModel;

class RequestModel : public ParameterContainer {
public:
    explicit RequestModel(const QueryModel* owner) : owner_(owner) {}
    uint32_t queryId() const { return queryId_; }
    void setQueryId(uint32_t id) { queryId_ = id; }
    const QueryModel* owner() const { return owner_; }

private:
    uint32_t queryId_ = 0;
    const QueryModel* owner_;
};

class ResponseModel : public ParameterContainer {
public:
    explicit ResponseModel(const QueryModel* owner) : owner_(owner) {}
    // The device URL of such a query is answered with the JSON answer instead of a page.
    bool jsonFormat() const { return jsonFormat_; }
    void setJsonFormat(bool json) { jsonFormat_ = json; }
    const QueryModel* owner() const { return owner_; }

private:
    bool jsonFormat_ = false;
    const QueryModel* owner_;
};

class QueryModel {
public:
    QueryModel(std::string name, uint32_t id, std::string description, std::string templateName);
    QueryModel(const QueryModel&) = delete;
    QueryModel& operator=(const QueryModel&) = delete;
    virtual ~QueryModel();

    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }
    uint32_t id() const { return id_; }
    const std::string& templateName() const { return templateName_; }
    const RequestModel& request() const { return request_; }
    const ResponseModel& response() const { return response_; }
    RequestModel& request() { return request_; }
    ResponseModel& response() { return response_; }

private:
    std::string name_;
    std::string description_;
    uint32_t id_;
    std::string templateName_;
    RequestModel request_;
    ResponseModel response_;
};

// A device interface: queries by name, ordered byte-wise.
using QueryModelMap = std::map<std::string, std::shared_ptr<QueryModel>>;

}  // namespace telvo
