// Statements that change the symbol table.

#include "tpt/parse_impl.h"
#include "tpt/symbols_impl.h"

namespace TPT {

namespace {
// Assigns one value (a copy of it) or, for several, an array of them.
void assignvalues(Object& target, const Object& values) {
    // Both statements that come here through assignsymbol return earlier on an empty list, so the
    // else branch sees two or more values.
    const Object::ArrayType& list = values.array();
    if (list.size() == 1) {
        // The copy is finished before target is overwritten, so the value may come from target
        // itself.
        Object copy(*list[0]);
        target = copy;
    } else {
        Object::ArrayType elements = list;
        target = elements;
    }
}
}  // namespace

void Parser_Impl::assignsymbol(const std::string& name, const Object& values) {
    Object::PtrType target;
    // A true result means failure, and target must not be used then.
    if (symbols_->impl().getobjectforset(name, symbols_->impl().root(), target)) {
        recorderror("Invalid symbol");
        return;
    }
    assignvalues(*target, values);
}

// The number of values decides the kind: @set(x) stores an empty string, @set(x, 1) the value
// itself, @set(x, 1, 2) an array of two.
void Parser_Impl::parse_set() {
    std::string name;
    Object values;
    if (getidparamlist(name, values)) return;
    if (values.array().empty()) {
        symbols_->set(name, std::string());
        return;
    }
    assignsymbol(name, values);
}

void Parser_Impl::parse_setif() {
    std::string name;
    Object values;
    if (getidparamlist(name, values)) return;
    // The test comes after the parameters were read, so macro calls among them run even if the
    // symbol keeps its value.
    if (!symbols_->empty(name) || values.array().empty()) return;
    assignsymbol(name, values);
}

void Parser_Impl::parse_unset() {
    std::string name;
    Object values;
    if (getidparamlist(name, values)) return;
    // Extra parameters only cause a warning; the symbol is still removed.
    if (!values.array().empty()) recorderror("Warning: @unset takes only an id parameter");
    symbols_->unset(name);
}

void Parser_Impl::parse_push() {
    std::string name;
    Object values;
    if (getidparamlist(name, values)) return;
    Object::PtrType target;
    if (symbols_->impl().getobjectforset(name, symbols_->impl().root(), target)) {
        recorderror("Invalid symbol");
        return;
    }
    // One call appends one element: @push(a, 1, 2) adds a single array holding 1 and 2, and
    // @push(a) adds a scalar without a value.
    const Object::ArrayType& list = values.array();
    Object::PtrType element;
    if (list.empty())
        element = std::make_shared<Object>(Object::obj_scalar);
    else if (list.size() == 1)
        element = std::make_shared<Object>(*list[0]);
    else
        element = std::make_shared<Object>(list);
    target->append(element);
}

void Parser_Impl::parse_pop() {
    std::vector<std::string> names;
    if (getidlist(names)) return;
    if (names.size() != 2) {
        recorderror("@pop takes destination and array parameters");
        return;
    }
    // The destination is resolved first so that each later failure can set it to an empty string;
    // it never keeps its old value once it was found.
    Symbols_Impl& impl = symbols_->impl();
    Object::PtrType dest;
    if (impl.getobjectforset(names[0], impl.root(), dest)) {
        recorderror("Invalid symbol in first parameter");
        return;
    }
    Object::PtrType source;
    if (impl.getobjectforset(names[1], impl.root(), source)) {
        *dest = std::string();
        recorderror("Invalid symbol in second parameter`");
        return;
    }
    if (!source->isarray()) {
        *dest = std::string();
        recorderror("Second parameter must be an array");
        return;
    }
    Object::ArrayType& a = source->array();
    if (a.empty()) {
        *dest = std::string();
        recorderror("Warning: @pop on an empty array");
        return;
    }
    // This pointer keeps the element alive after pop_back drops it from the array.
    Object::PtrType last = a.back();
    a.pop_back();
    // The array was changed through a reference, so track() is called on its object afterwards, as
    // in parse_keys.
    source->track();
    if (!last) {
        *dest = std::string();
        recorderror("Warning: @pop of a position that holds no value");
        return;
    }
    Object copy(*last);
    *dest = copy;
}

void Parser_Impl::parse_keys() {
    std::string name;
    Object values;
    if (getidparamlist(name, values)) return;
    if (values.array().size() != 1) {
        recorderror("@keys takes two arguments");
        return;
    }
    Object::PtrType dest;
    if (symbols_->impl().getobjectforset(name, symbols_->impl().root(), dest)) {
        recorderror("Invalid symbol");
        return;
    }
    *dest = Object::obj_array;
    // The destination has already been made an array, so it loses its old value even if the
    // parameter turns out not to be a hash.
    const Object& hash = *values.array()[0];
    if (!hash.ishash()) {
        recorderror("Expected hash as second argument");
        return;
    }
    Object::ArrayType& keys = dest->array();
    // Keys appear in the iteration order of the hash container.
    for (const auto& e : hash.hash()) keys.push_back(std::make_shared<Object>(e.first));
    dest->track();
}

}  // namespace TPT
