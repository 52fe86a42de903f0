#pragma once

// The template engine's value: none, scalar text, array, hash (ordered by byte-wise key) or token.
// Containers hold their elements through shared pointers, so copying a container shares its
// elements with the source.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tpt/token.h"
#include "tpt/work.h"

namespace TPT {

// The bytes held by the values a rendering made or changed, at any one time: objects, their texts,
// the element lists of arrays and the entries of hashes, and output captured as a value. One per
// rendering, active on its thread while it runs; values made by another rendering (the caller's
// symbols) count only once this one changes them.
struct ValueMeter {
    std::uint64_t id = 0;
    unsigned long long held = 0;
    unsigned long long peak = 0;

    void add(std::size_t bytes) {
        held += bytes;
        if (held > peak) peak = held;
    }
    void remove(std::size_t bytes) { held = bytes > held ? 0 : held - bytes; }
    // Makes the meter the running one on this thread (null: none); returns the one before.
    static ValueMeter* activate(ValueMeter* meter);
    static ValueMeter* active();
};

class Object : public std::enable_shared_from_this<Object> {
public:
    enum obj_types { obj_none = 0, obj_scalar = 1, obj_array = 2, obj_hash = 3, obj_token = 4 };
    typedef std::shared_ptr<Object> PtrType;
    typedef std::vector<PtrType> ArrayType;
    typedef std::map<std::string, PtrType> HashType;

    Object() { track(); }
    explicit Object(obj_types type);
    Object(const std::string& text) : value_(text) { track(); }
    Object(const char* text) : value_(std::string(text)) { track(); }
    Object(const TokenType& token) : value_(token) { track(); }
    Object(const ArrayType& elements) : value_(elements) { track(); }
    Object(const std::vector<std::string>& texts);
    Object(const std::map<std::string, std::string>& texts);
    Object(const HashType& entries) : value_(entries) { track(); }
    Object(const Object& other) : std::enable_shared_from_this<Object>(), value_(other.value_) {
        charge(value_);
        track();
    }
    ~Object();

    Object& operator=(obj_types type);
    Object& operator=(const std::string& text);
    Object& operator=(const char* text) { return *this = std::string(text); }
    Object& operator=(const TokenType& token);
    Object& operator=(const ArrayType& elements);
    Object& operator=(const std::vector<std::string>& texts);
    Object& operator=(const std::map<std::string, std::string>& texts);
    Object& operator=(const HashType& entries);
    Object& operator=(const Object& other);

    obj_types gettype() const { return static_cast<obj_types>(value_.index()); }
    bool isscalar() const { return gettype() == obj_scalar; }
    bool isarray() const { return gettype() == obj_array; }
    bool ishash() const { return gettype() == obj_hash; }
    bool istoken() const { return gettype() == obj_token; }

    // Another kind first releases its value and becomes an empty value of the asked kind.
    std::string& scalar();
    ArrayType& array();
    HashType& hash();
    // Throws "Object is not a token" for another kind.
    TokenType& token();
    const TokenType& token() const;
    // Read-only views; the kind must match (checked by the caller).
    const std::string& scalar() const { return std::get<std::string>(value_); }
    const ArrayType& array() const { return std::get<ArrayType>(value_); }
    const HashType& hash() const { return std::get<HashType>(value_); }

    Object& operator[](unsigned int index);
    Object& operator[](const std::string& key);
    Object& operator[](const char* key) { return (*this)[std::string(key)]; }
    bool exists(const std::string& key) const;

    // Appends an element (making this an array first). An element that reaches this object is
    // appended as a deep copy, so that no container ever holds itself.
    void append(PtrType element);

    void settype(obj_types type);
    void create(obj_types type);
    void deallocate();
    void createcopy(const Object& source);

    // Work done on this thread by copying values and walking them, in the units of Work; a
    // renderer takes it to weigh its budget. Taking resets it.
    static unsigned long long takework();
    static void charge(unsigned long long units);

    // Counts this object's present size in the running rendering's meter. Changes made through
    // the references that scalar(), array() and hash() return are counted by calling it after.
    void track();

private:
    typedef std::variant<std::monostate, std::string, ArrayType, HashType, TokenType> Value;
    static Value emptyValue(obj_types type);
    void replace(Value value);
    // Frees a released value's containers without recursion.
    static void release(Value& old);
    // Replaces the elements of a new container value by deep copies when one of them reaches
    // this object: assigning it unchanged would make a reference cycle (a leak).
    void breakcycles(Value& value) const;
    // Whether `target` is among the values reachable from `value`. The elements of `target`
    // cannot reach it (no container holds itself), so once the walk has cost more than listing
    // them they are left out: appending a copy of a container to itself costs that copy.
    static bool reaches(const Value& value, const Object* target);
    static PtrType deepcopy(const PtrType& source);
    // Adds the cost of a shallow copy of a value to this thread's work.
    static void charge(const Value& value);
    std::size_t footprint() const;
    // Takes this object out of the running rendering's meter.
    void untrack();

    Value value_;
    // What this object counts in the meter of the rendering `meterid_` (0: none).
    std::uint64_t meterid_ = 0;
    std::size_t metered_ = 0;
};

}  // namespace TPT
