/*
 * Gives callers a name-based view of a tree of Objects held by Symbols_Impl. A call hands its name
 * and the root hash to the impl, which walks the name, and the result comes back as a bool, a
 * count or text. Writes go through setobject and pushobject, which make missing parts of the path;
 * reads go through lookup, which reverses the impl's true-on-failure result. The built-in names
 * are ordinary root entries, put in by the constructor.
 */
#include "tpt/symbols.h"

#include <cstdio>

#include "tpt/symbols_impl.h"

namespace TPT {

namespace {

#define TPT_VERSION "1.31"
// Adjacent literals join at compile time into "TPT Template Processor Version 1.31", so
// TPT_VERSION has to stay a string literal.
#define TPT_FULLNAME "TPT Template Processor Version " TPT_VERSION

struct Builtin {
    const char* name;
    const char* value;
};

// The constructor uses these names directly as root keys, without parsing them, so a name with a
// dot or bracket here could not be read back as a path.
const Builtin kBuiltins[] = {
    {"template_version", TPT_VERSION},
    {"template_library", "TPT"},
    {"template_fullname", TPT_FULLNAME},
    {"template_author", "The telvo developers"},
    {"template_copyright", "Copyright (c) the telvo developers"},
    {"template_license",
     "This template processor is part of the telvo client library.\n"
     "It may be used and copied under the terms of that library's licence.\n"
     "It comes without any warranty."},
    {"VERSION", TPT_VERSION},
    {"PML", TPT_FULLNAME},
};

}  // namespace

Symbols::Symbols(bool builtins) : impl_(new Symbols_Impl(this)) {
    if (!builtins) return;
    Object::HashType& root = impl_->root().hash();
    for (const Builtin& b : kBuiltins) root[b.name] = std::make_shared<Object>(b.value);
}

// A new impl is built with this table as its owner, so computed names in the copy are evaluated
// against the copy and not against other.
Symbols::Symbols(const Symbols& other) : impl_(new Symbols_Impl(this)) { impl_->root() = other.impl_->root(); }

Symbols& Symbols::operator=(const Symbols& other) {
    if (this != &other) impl_->root() = other.impl_->root();
    return *this;
}

// Defaulted here and not in the header, because unique_ptr needs the complete Symbols_Impl type to
// delete it.
Symbols::~Symbols() = default;

void Symbols::copy(const Symbols& other) { impl_->copy(other.impl_->root()); }

bool Symbols::set(const std::string& name, const std::string& value) {
    return impl_->setobject(name, value, impl_->root());
}

bool Symbols::set(const std::string& name, int value) {
    // The longest 32-bit value, -2147483648, takes 11 characters and a terminator, so 16 bytes are
    // enough.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return set(name, std::string(text));
}

bool Symbols::set(const std::string& name, const std::vector<std::string>& value) {
    return impl_->setobject(name, value, impl_->root());
}

bool Symbols::set(const std::string& name, const std::map<std::string, std::string>& value) {
    return impl_->setobject(name, value, impl_->root());
}

bool Symbols::set(const std::string& name, const Object& value) { return impl_->setobject(name, value, impl_->root()); }

bool Symbols::push(const std::string& name, const std::string& value) {
    return impl_->pushobject(name, value, impl_->root());
}

bool Symbols::push(const std::string& name, const std::vector<std::string>& value) {
    return impl_->pushobject(name, value, impl_->root());
}

bool Symbols::push(const std::string& name, const std::map<std::string, std::string>& value) {
    return impl_->pushobject(name, value, impl_->root());
}

bool Symbols::push(const std::string& name, const Object& value) {
    return impl_->pushobject(name, value, impl_->root());
}

// The entry stays in the table with empty text, so exists still answers true for it afterwards. A
// missing name is created by this call.
bool Symbols::unset(const std::string& name) { return set(name, std::string()); }

namespace {
// The object a name reads, or null; `found` tells an absent array position from no name.
Object::PtrType lookup(Symbols_Impl& impl, const std::string& name, bool& found) {
    Object::PtrType p;
    // There are three outcomes. An unresolved name gives found false and a null pointer. After a
    // write to list[2] of a new list, list[0] gives found true and a null pointer. Otherwise both
    // are set.
    found = !impl.getobjectforget(name, impl.root(), p);
    return p;
}
}  // namespace

bool Symbols::exists(const std::string& name) const {
    bool found;
    lookup(*impl_, name, found);
    return found;
}

bool Symbols::isscalar(const std::string& name) const {
    bool found;
    Object::PtrType p = lookup(*impl_, name, found);
    return p && p->isscalar();
}

bool Symbols::isarray(const std::string& name) const {
    bool found;
    Object::PtrType p = lookup(*impl_, name, found);
    return p && p->isarray();
}

bool Symbols::ishash(const std::string& name) const {
    bool found;
    Object::PtrType p = lookup(*impl_, name, found);
    return p && p->ishash();
}

bool Symbols::empty(const std::string& name) const {
    bool found;
    Object::PtrType p = lookup(*impl_, name, found);
    // False covers both a value with content and nothing there at all; exists tells an unresolved
    // name apart.
    if (!p) return false;
    switch (p->gettype()) {
        case Object::obj_array: return p->array().empty();
        case Object::obj_hash: return p->hash().empty();
        case Object::obj_scalar: return p->scalar().empty();
        default: return true;
    }
}

int Symbols::size(const std::string& name) const {
    bool found;
    Object::PtrType p = lookup(*impl_, name, found);
    // Scalars, hashes and unresolved names count as 0, the same as an array without elements.
    return p && p->isarray() ? static_cast<int>(p->array().size()) : 0;
}

bool Symbols::get(const std::string& name, std::string& value) const {
    bool found;
    Object::PtrType p = lookup(*impl_, name, found);
    if (!found) {
        value.clear();
        return true;
    }
    // An unfilled array position fails too, but value keeps its old text, unlike the unresolved
    // name above.
    if (!p) return true;
    // Containers succeed with a marker text instead of failing, so a false result does not prove
    // that the name held a scalar.
    switch (p->gettype()) {
        case Object::obj_scalar: value = p->scalar(); return false;
        case Object::obj_none: value = "[ERROR]"; return false;
        case Object::obj_array: value = "[ARRAY]"; return false;
        case Object::obj_hash: value = "[HASH]"; return false;
        default: value.clear(); return true;
    }
}

bool Symbols::get(const std::string& name, std::vector<std::string>& value) const {
    // Cleared before the lookup, so a failed call leaves an empty vector and not the caller's
    // earlier elements.
    value.clear();
    bool found;
    Object::PtrType p = lookup(*impl_, name, found);
    if (!p) return true;
    switch (p->gettype()) {
        case Object::obj_array:
            // Null and non-scalar elements are skipped, so positions can shift: an array of "a", a
            // hash and "b" gives two strings although size reports 3.
            for (const auto& e : p->array())
                if (e && e->isscalar()) value.push_back(e->scalar());
            return false;
        case Object::obj_hash: value.push_back("[HASH]"); return false;
        case Object::obj_scalar: value.push_back(p->scalar()); return false;
        default: return true;
    }
}

}  // namespace TPT
