#pragma once

// The values of one query call: one ParameterInstance per parameter, grouped in containers that
// follow a ParameterContainer of the model. Values are filled from URL text or JSON, written to
// and read from the binary device format, and rendered as JSON or text.
//
// Binary format: big-endian, no tags, no names. A request is the 32-bit query identifier and the
// request values in order; a response is the response values alone. Raw values carry a 16-bit
// length, lists a 16-bit record count.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/client/impl/utelvo/query_model.h"

namespace Json {
class Value;
}

// Anything that renders itself as a JSON value.
class ToJSON {
public:
    virtual ~ToJSON() = default;
    virtual Json::Value toJSON() const = 0;
};

namespace telvo {

class IBuffer;
class OBuffer;

// Requests and replies exchanged with a device never exceed this many bytes.
constexpr unsigned kMaxDeviceMessageSize = 1500;

class ParameterInstance : public ToJSON {
public:
    // A raw value for raw, a list for list, a simple value for every other type.
    static std::shared_ptr<ParameterInstance> create(const std::shared_ptr<ParameterModel>& model);

    explicit ParameterInstance(std::shared_ptr<ParameterModel> model) : model_(std::move(model)) {}
    ParameterInstance(const ParameterInstance&) = delete;
    ParameterInstance& operator=(const ParameterInstance&) = delete;

    // From URL text; false leaves the value unchanged and sets no code (the caller reports it).
    virtual bool parse(const std::string& text) = 0;
    // From JSON; false sets errorCode and errorMessage.
    virtual bool parse(const Json::Value& value, int& errorCode, std::string& errorMessage) = 0;
    // False when the input ends before the value is complete.
    virtual bool decode(IBuffer* in) = 0;
    // False when the value does not fit into the buffer.
    virtual bool encode(OBuffer* out, int& errorCode, std::string& errorMessage) const = 0;
    virtual std::string toString() const = 0;

    const ParameterModel& model() const { return *model_; }
    const std::string& name() const { return model_->name(); }

protected:
    std::shared_ptr<ParameterModel> model_;
};

class ParameterInstanceSimple : public ParameterInstance {
public:
    explicit ParameterInstanceSimple(std::shared_ptr<ParameterModel> model);

    Json::Value toJSON() const override;
    bool parse(const std::string& text) override;
    bool parse(const Json::Value& value, int& errorCode, std::string& errorMessage) override;
    bool decode(IBuffer* in) override;
    bool encode(OBuffer* out, int& errorCode, std::string& errorMessage) const override;
    std::string toString() const override;

    // The member of the model's type.
    union Value {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        int8_t i8;
        int16_t i16;
        int32_t i32;
        float f;
        double d;
    };
    const Value& value() const { return value_; }

private:
    // For integer types; the caller has checked the range of the type.
    void storeInteger(int64_t v);
    // For float and double; a float is the double rounded to float.
    void storeReal(double v);

    Value value_;
};

class ParameterInstanceRaw : public ParameterInstance {
public:
    explicit ParameterInstanceRaw(std::shared_ptr<ParameterModel> model) : ParameterInstance(std::move(model)) {}

    Json::Value toJSON() const override;
    bool parse(const std::string& text) override;
    bool parse(const Json::Value& value, int& errorCode, std::string& errorMessage) override;
    bool decode(IBuffer* in) override;
    bool encode(OBuffer* out, int& errorCode, std::string& errorMessage) const override;
    std::string toString() const override;

    // At most kMaxRawLength bytes.
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

class ParameterInstanceContainer;

class ParameterInstanceList : public ParameterInstance {
public:
    explicit ParameterInstanceList(std::shared_ptr<ParameterModel> model) : ParameterInstance(std::move(model)) {}

    Json::Value toJSON() const override;
    // Always false: a list has no text form to read.
    bool parse(const std::string& text) override;
    bool parse(const Json::Value& value, int& errorCode, std::string& errorMessage) override;
    bool decode(IBuffer* in) override;
    // Refuses more records than the 16-bit count can carry.
    bool encode(OBuffer* out, int& errorCode, std::string& errorMessage) const override;
    std::string toString() const override;

    const std::vector<std::shared_ptr<ParameterInstanceContainer>>& records() const { return records_; }

private:
    std::vector<std::shared_ptr<ParameterInstanceContainer>> records_;
};

class ParameterInstanceContainer : public ToJSON {
public:
    // The model container must outlive this; the owners of values keep their models alive.
    explicit ParameterInstanceContainer(const ParameterContainer* container) : container_(container) {}
    ParameterInstanceContainer(const ParameterInstanceContainer&) = delete;
    ParameterInstanceContainer& operator=(const ParameterInstanceContainer&) = delete;

    // One member per value, named by its parameter; of two values named alike the later one wins.
    Json::Value toJSON() const override;

    bool encodeParameters(OBuffer* out, int& errorCode, std::string& errorMessage) const;
    // Appends one value per model parameter; values decoded before a failure stay.
    bool decodeParameters(IBuffer* in);
    // Appends one value per model parameter, taken from the members of a JSON object.
    bool parse(const Json::Value& value, int& errorCode, std::string& errorMessage);

    void append(std::shared_ptr<ParameterInstance> value) { values_.push_back(std::move(value)); }
    const std::vector<std::shared_ptr<ParameterInstance>>& values() const { return values_; }
    const ParameterContainer& container() const { return *container_; }

private:
    std::vector<std::shared_ptr<ParameterInstance>> values_;
    const ParameterContainer* container_;
};

class RequestInstance : public ParameterInstanceContainer {
public:
    explicit RequestInstance(const RequestModel* model) : ParameterInstanceContainer(model), model_(model) {}

    // The query identifier, then the values.
    bool encode(OBuffer* out, int& errorCode, std::string& errorMessage) const;
    // Fails when the identifier differs from the model's.
    bool decode(IBuffer* in);

private:
    const RequestModel* model_;
};

class ResponseInstance : public ParameterInstanceContainer {
public:
    explicit ResponseInstance(const ResponseModel* model) : ParameterInstanceContainer(model) {}

    bool encode(OBuffer* out, int& errorCode, std::string& errorMessage) const;
    // Bytes after the last value are not read.
    bool decode(IBuffer* in);
};

class QueryInstance {
public:
    explicit QueryInstance(std::shared_ptr<QueryModel> model);
    QueryInstance(const QueryInstance&) = delete;
    QueryInstance& operator=(const QueryInstance&) = delete;
    virtual ~QueryInstance() = default;

    // The request values from the member "request" of a JSON document; other members are ignored.
    bool parse(const Json::Value& document, int& errorCode, std::string& errorMessage);
    // {"request": {...}, "response": {...}} as text, tab-indented, without a final line feed.
    std::string toJSON() const;

    const QueryModel& model() const { return *model_; }
    const std::shared_ptr<QueryModel>& modelPointer() const { return model_; }
    RequestInstance& request() { return request_; }
    ResponseInstance& response() { return response_; }
    const RequestInstance& request() const { return request_; }
    const ResponseInstance& response() const { return response_; }

private:
    std::shared_ptr<QueryModel> model_;
    RequestInstance request_;
    ResponseInstance response_;
};

}  // namespace telvo
