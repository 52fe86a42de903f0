#pragma once

// The template symbol table. Names are dotted key paths with bracketed index parts:
// user.name, list[2], rows[${i}].title. The boolean results of set, push, unset and get are
// true on failure; exists, empty and the kind tests are predicates.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tpt/object.h"

namespace TPT {

class Symbols_Impl;

class Symbols {
public:
    // With builtins the table is preloaded with the engine's version and name symbols.
    explicit Symbols(bool builtins = true);
    // Shares other's top-level value objects; no built-ins of its own.
    Symbols(const Symbols& other);
    Symbols& operator=(const Symbols& other);
    ~Symbols();

    // Merges other's top-level entries; a name present in both now refers to other's object.
    void copy(const Symbols& other);

    bool set(const std::string& name, const std::string& value);
    bool set(const std::string& name, const char* value) { return set(name, std::string(value)); }
    bool set(const std::string& name, int value);
    bool set(const std::string& name, const std::vector<std::string>& value);
    bool set(const std::string& name, const std::map<std::string, std::string>& value);
    bool set(const std::string& name, const Object& value);

    bool push(const std::string& name, const std::string& value);
    bool push(const std::string& name, const char* value) { return push(name, std::string(value)); }
    bool push(const std::string& name, const std::vector<std::string>& value);
    bool push(const std::string& name, const std::map<std::string, std::string>& value);
    bool push(const std::string& name, const Object& value);

    bool unset(const std::string& name);
    bool exists(const std::string& name) const;
    bool isscalar(const std::string& name) const;
    bool isarray(const std::string& name) const;
    bool ishash(const std::string& name) const;
    bool empty(const std::string& name) const;
    int size(const std::string& name) const;
    bool get(const std::string& name, std::string& value) const;
    bool get(const std::string& name, std::vector<std::string>& value) const;

    Symbols_Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Symbols_Impl> impl_;
};

}  // namespace TPT
