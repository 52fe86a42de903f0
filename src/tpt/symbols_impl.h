#pragma once

#include <map>
#include <string>
#include <vector>

#include "tpt/object.h"

namespace TPT {

class Symbols;

class Symbols_Impl {
public:
    explicit Symbols_Impl(Symbols* owner) : owner_(owner), root_(Object::obj_hash), placeholder_(Object::obj_scalar) {}

    // True when the name does not resolve. A found absent array position gives a null out.
    bool getobjectforget(const std::string& name, Object& start, Object::PtrType& out) const;
    // Creates what is missing; true on failure (containers made before the failing step remain).
    bool getobjectforset(const std::string& name, Object& start, Object::PtrType& out);
    Object& getobject(const std::string& name, Object& start);

    template <class V>
    bool setobject(const std::string& name, const V& value, Object& start) {
        Object::PtrType o;
        if (getobjectforset(name, start, o)) return true;
        *o = value;
        return false;
    }
    template <class V>
    bool pushobject(const std::string& name, const V& value, Object& start) {
        Object::PtrType o;
        if (getobjectforset(name, start, o)) return true;
        o->append(std::make_shared<Object>(value));
        return false;
    }

    // Throws "Tried to copy non-hash symbols table" when other is not a hash.
    void copy(const Object& other);
    int getarrayindex(const std::string& text) const;
    static unsigned int findclosebracket(const std::string& name, unsigned int position);
    static bool istextnumber(const char* text);

    Object& root() { return root_; }
    const Object& root() const { return root_; }

private:
    // Forms 1 and 2 of a name: a variable reference or a name holding one. True when it was one
    // of them; `inner` then holds the name to resolve from the root, or `failed` is set.
    bool indirect(const std::string& name, std::string& inner, bool& failed) const;
    // Follows forms 1 and 2 until a plain name remains (start becomes the root); true when the
    // name does not resolve.
    bool followindirect(std::string& name, Object*& start) const;

    Symbols* owner_;
    Object root_;
    Object placeholder_;
};

}  // namespace TPT
