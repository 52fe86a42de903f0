/*
 * Creates parameter values from their models and moves them to and from the binary device format.
 * A request or response walks its container in model order, and each value writes or reads its own
 * bytes; lists nest further containers, so the walk is recursive. Since the format carries no
 * tags, both directions depend on that order. A failure stops the walk at once and leaves whatever
 * was already written or decoded in place. Nested decodes on one thread share a depth counter and
 * a budget for records that take no bytes.
 */
#include "app/client/impl/utelvo/parameter_instance.h"

#include <algorithm>
#include <cmath>

#include <json/json.h>

#include "app/client/impl/utelvo/parameter_forms.h"
#include "base/event.h"
#include "base/log.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

// Records of an empty element list take no bytes: a count alone makes them. Within one decoded
// message (nested lists included) at most this many are made from no input, so that nested
// counts cannot multiply into millions of objects.
constexpr unsigned kEmptyRecordBudget = 65535;
// Kept per thread, so messages decoded at the same time on different threads do not draw on each
// other's budget.
thread_local unsigned decodeDepth = 0;
thread_local unsigned emptyRecordsLeft = 0;

// Marks one container decode; the outermost one opens a new budget.
struct DecodeScope {
    // Only the step from depth 0 refills the budget. A list inside a response starts at depth 1 or
    // more and goes on using what the message has left.
    DecodeScope() {
        if (decodeDepth++ == 0) emptyRecordsLeft = kEmptyRecordBudget;
    }
    // Runs on every way out, early failures included; otherwise a truncated message would leave
    // the depth raised and the next one would start without a fresh budget.
    ~DecodeScope() { --decodeDepth; }
    DecodeScope(const DecodeScope&) = delete;
    DecodeScope& operator=(const DecodeScope&) = delete;
};

// Floating-point values travel as integers: the value truncated toward zero, as two's complement
// below 2^(bits-1) and as an unsigned number above; out of range below (and NaN) gives the lowest
// signed number, out of range above gives 0.
uint32_t floatToWire(float f) {
    // A double holds every float and both limits exactly, so the comparisons do not round. For
    // example, -1.5 is sent as 0xFFFFFFFF and 3000000000 as 0xB2D05E00.
    const double v = f;
    if (std::isnan(v) || v < -2147483648.0) return 0x80000000u;
    if (v >= 4294967296.0) return 0;
    const double t = std::trunc(v);
    // Values from 2^31 up must be cast straight to unsigned, and negative ones must pass through
    // the signed type: converting a floating-point number to an integer type that cannot hold it
    // is undefined.
    if (t >= 2147483648.0) return static_cast<uint32_t>(t);
    return static_cast<uint32_t>(static_cast<int32_t>(t));
}

uint64_t doubleToWire(double v) {
    if (std::isnan(v) || v < -9223372036854775808.0) return 0x8000000000000000ull;
    if (v >= 18446744073709551616.0) return 0;
    const double t = std::trunc(v);
    // The same split as for floats, at 2^63; going through int64_t here would be undefined.
    if (t >= 9223372036854775808.0) return static_cast<uint64_t>(t);
    return static_cast<uint64_t>(static_cast<int64_t>(t));
}

}  // namespace

std::shared_ptr<ParameterInstance> ParameterInstance::create(const std::shared_ptr<ParameterModel>& model) {
    // The model must not be null. Types other than raw and list all become simple values, even
    // those a simple value cannot encode.
    switch (model->type()) {
        case pt_raw:
            return std::make_shared<ParameterInstanceRaw>(model);
        case pt_list:
            return std::make_shared<ParameterInstanceList>(model);
        default:
            return std::make_shared<ParameterInstanceSimple>(model);
    }
}

ParameterInstanceSimple::ParameterInstanceSimple(std::shared_ptr<ParameterModel> model)
    : ParameterInstance(std::move(model)) {
    // The double spans the whole union, so a value that was never filled starts with all its bytes
    // zero.
    value_.d = 0;
}

void ParameterInstanceSimple::storeInteger(int64_t v) {
    switch (model_->type()) {
        case pt_uint8: value_.u8 = static_cast<uint8_t>(v); break;
        case pt_uint16: value_.u16 = static_cast<uint16_t>(v); break;
        case pt_uint32: value_.u32 = static_cast<uint32_t>(v); break;
        case pt_int8: value_.i8 = static_cast<int8_t>(v); break;
        case pt_int16: value_.i16 = static_cast<int16_t>(v); break;
        case pt_int32: value_.i32 = static_cast<int32_t>(v); break;
        default: break;
    }
}

void ParameterInstanceSimple::storeReal(double v) {
    if (model_->type() == pt_float) {
        value_.f = static_cast<float>(v);
    } else if (model_->type() == pt_double) {
        value_.d = v;
    }
}

bool ParameterInstanceSimple::encode(OBuffer* out, int&, std::string&) const {
    switch (model_->type()) {
        case pt_uint8: return out->write(value_.u8);
        // The cast to unsigned of the same width keeps the bits, so -1 goes out as 0xFF.
        case pt_int8: return out->write(static_cast<uint8_t>(value_.i8));
        case pt_uint16: return out->write(value_.u16);
        case pt_int16: return out->write(static_cast<uint16_t>(value_.i16));
        case pt_uint32: return out->write(value_.u32);
        case pt_int32: return out->write(static_cast<uint32_t>(value_.i32));
        case pt_float: return out->write(floatToWire(value_.f));
        case pt_double: return out->write(doubleToWire(value_.d));
        // No error code or message is set here; the caller keeps the ones it came with.
        default: return false;
    }
}

bool ParameterInstanceSimple::decode(IBuffer* in) {
    switch (model_->type()) {
        case pt_uint8:
        case pt_int8: {
            uint8_t v = 0;
            if (!in->read(v)) return false;
            // Signed and unsigned members share their storage, so the byte 0xFE stored here reads
            // as -2 through i8.
            value_.u8 = v;
            return true;
        }
        case pt_uint16:
        case pt_int16: {
            uint16_t v = 0;
            if (!in->read(v)) return false;
            value_.u16 = v;
            return true;
        }
        case pt_uint32:
        case pt_int32:
        case pt_float: {
            uint32_t v = 0;
            if (!in->read(v)) return false;
            if (model_->type() == pt_float) {
                value_.f = static_cast<float>(v);
            } else {
                value_.u32 = v;
            }
            return true;
        }
        case pt_double: {
            uint64_t v = 0;
            if (!in->read(v)) return false;
            value_.d = static_cast<double>(v);
            return true;
        }
        default:
            return false;
    }
}

bool ParameterInstanceRaw::encode(OBuffer* out, int&, std::string&) const {
    // Room for the two length bytes and the content is checked up front, so a length is never
    // written without its bytes. A five-byte value needs seven free bytes.
    if (bytes_.size() > kMaxRawLength || out->free() < 2 + bytes_.size()) return false;
    out->write(static_cast<uint16_t>(bytes_.size()));
    return out->write(bytes_.data(), static_cast<unsigned>(bytes_.size()));
}

bool ParameterInstanceRaw::decode(IBuffer* in) {
    uint16_t length = 0;
    if (!in->read(length)) return false;
    // Read into a temporary and swapped in only when complete, so truncated input leaves the old
    // value untouched.
    std::vector<uint8_t> bytes(length);
    if (!in->read(bytes.data(), length)) return false;
    bytes_.swap(bytes);
    return true;
}

bool ParameterInstanceList::encode(OBuffer* out, int& errorCode, std::string& errorMessage) const {
    // The count written must equal the records that follow; a count that cannot say it is refused.
    if (records_.size() > kMaxListRecords) {
        errorCode = Event::INTERNAL_ERROR;
        errorMessage = "List parameter " + name() + " holds " + std::to_string(records_.size()) +
                       " records, more than the " + std::to_string(kMaxListRecords) + " that can be sent";
        TLOG_ERROR << errorMessage;
        return false;
    }
    // The count goes out before the records; if a later record fails, the buffer keeps the partial
    // list and must not be sent.
    if (!out->write(static_cast<uint16_t>(records_.size()))) return false;
    for (const auto& record : records_) {
        if (!record->encodeParameters(out, errorCode, errorMessage)) return false;
    }
    return true;
}

bool ParameterInstanceList::decode(IBuffer* in) {
    const DecodeScope scope;
    uint16_t count = 0;
    if (!in->read(count)) return false;
    // Every record needs its minimum width: a two-byte count can never make thousands of objects
    // out of nothing. Records of no width at all (an empty element list) draw on the message's
    // budget of such records instead.
    const ParameterContainer& elements = *model_->elements();
    // With a width of 3 and 1000 bytes left, a count of 400 would need 1200 and is refused before
    // any record is made. The product is formed in 64 bits so that it cannot wrap.
    const unsigned width = elements.minWireSize();
    if (width == 0) {
        // After one list of 40000 empty records, 25535 remain, so a second list of 30000 in the
        // same message is refused.
        if (count > emptyRecordsLeft) {
            TLOG_ERROR << "List '" << name() << "' announces " << count
                       << " empty records, more than the message may hold";
            return false;
        }
        emptyRecordsLeft -= count;
    } else if (static_cast<uint64_t>(count) * width > in->free()) {
        TLOG_ERROR << "List '" << name() << "' announces " << count << " records but only " << in->free()
                   << " bytes are left";
        return false;
    }
    // The width is only a minimum, so a record can still run out of input here; the records before
    // it stay in the list.
    for (unsigned i = 0; i < count; ++i) {
        auto record = std::make_shared<ParameterInstanceContainer>(&elements);
        if (!record->decodeParameters(in)) return false;
        records_.push_back(std::move(record));
    }
    return true;
}

bool ParameterInstanceContainer::encodeParameters(OBuffer* out, int& errorCode, std::string& errorMessage) const {
    for (const auto& value : values_) {
        if (!value->encode(out, errorCode, errorMessage)) return false;
    }
    return true;
}

bool ParameterInstanceContainer::decodeParameters(IBuffer* in) {
    const DecodeScope scope;
    // Looked up once per container, because rendering each value as JSON is work worth doing only
    // when tracing is on.
    const bool trace = TLOG_ENABLED(LogMask::trace);
    for (const auto& parameter : container_->parameters()) {
        std::shared_ptr<ParameterInstance> value = ParameterInstance::create(parameter);
        if (!value->decode(in)) return false;
        if (trace) {
            TLOG_TRACE << "Decoded response parameter '" << parameter->name() << "' => [" << writeJson(value->toJSON())
                       << "]";
        }
        values_.push_back(std::move(value));
    }
    return true;
}

bool RequestInstance::encode(OBuffer* out, int& errorCode, std::string& errorMessage) const {
    // Failure here is only logged; errorCode and errorMessage stay as the caller set them.
    if (!out->write(model_->queryId())) {
        TLOG_ERROR << "Insufficient buffer space";
        return false;
    }
    return encodeParameters(out, errorCode, errorMessage);
}

bool RequestInstance::decode(IBuffer* in) {
    uint32_t id = 0;
    if (!in->read(id)) {
        TLOG_ERROR << "Could not decode request id";
        return false;
    }
    // Checked before any value is read, since the bytes of another query would decode into
    // meaningless values.
    if (id != model_->queryId()) {
        TLOG_ERROR << "Decoded id does not match meta definition";
        return false;
    }
    return decodeParameters(in);
}

bool ResponseInstance::encode(OBuffer* out, int& errorCode, std::string& errorMessage) const {
    return encodeParameters(out, errorCode, errorMessage);
}

bool ResponseInstance::decode(IBuffer* in) { return decodeParameters(in); }

// The request and response keep plain pointers into the model, so model_ must be declared, and
// thus initialised, before them. They are built from model_ because the argument has already been
// moved from.
QueryInstance::QueryInstance(std::shared_ptr<QueryModel> model)
    : model_(std::move(model)), request_(&model_->request()), response_(&model_->response()) {}

}  // namespace telvo
