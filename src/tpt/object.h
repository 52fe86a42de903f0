#pragma once

// The template engine's value: none, scalar text, array, hash (ordered by byte-wise key) or token.
// Containers hold their elements through shared pointers, so copying a container shares its
// elements with the source.

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tpt/token.h"

namespace TPT {

class Object : public std::enable_shared_from_this<Object> {
public:
    enum obj_types { obj_none = 0, obj_scalar = 1, obj_array = 2, obj_hash = 3, obj_token = 4 };
    typedef std::shared_ptr<Object> PtrType;
    typedef std::vector<PtrType> ArrayType;
    typedef std::map<std::string, PtrType> HashType;

    Object() = default;
    explicit Object(obj_types type);
    Object(const std::string& text) : value_(text) {}
    Object(const char* text) : value_(std::string(text)) {}
    Object(const TokenType& token) : value_(token) {}
    Object(const ArrayType& elements) : value_(elements) {}
    Object(const std::vector<std::string>& texts);
    Object(const std::map<std::string, std::string>& texts);
    Object(const HashType& entries) : value_(entries) {}
    Object(const Object& other) : std::enable_shared_from_this<Object>(), value_(other.value_) { charge(value_); }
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

    // Work done on this thread by copying values and walking them, in units of one element or
    // 64 bytes of text; a renderer takes it to weigh its budget. Taking resets it.
    static unsigned long long takework();
    static void charge(unsigned long long units);

private:
    typedef std::variant<std::monostate, std::string, ArrayType, HashType, TokenType> Value;
    static Value emptyValue(obj_types type);
    void replace(Value value);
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

    Value value_;
};

}  // namespace TPT
