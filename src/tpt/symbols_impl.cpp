/*
 * Resolves names such as rows[2].title to objects in a tree of hashes and arrays. A name holding a
 * $ is first reduced to a plain one by followindirect; then a scan from left to right collects a
 * key and steps down at each dot or bracket. getobjectforget fails at a gap, while getobjectforset
 * fills it. Computed names and indexes run the template evaluator on the owning table, so the
 * walks hold shared pointers to the containers they stand in.
 */
#include "tpt/symbols_impl.h"


#include "tpt/funcs.h"
#include "tpt/parse.h"
#include "tpt/parse_impl.h"
#include "tpt/symbols.h"
#include "tpt/tptexception.h"

namespace TPT {

namespace {

// Indirections (${...} forms and names rendered again) followed for one name at most.
constexpr int kMaxIndirections = 64;
// Writing an index lengthens the array up to it, so this bounds one array at 65536 elements
// however large the index in a template is.
constexpr int kMaxWriteIndex = 65535;

}  // namespace

// Signs and blanks are refused, so "-1" goes to the evaluator in getarrayindex. Empty text passes
// as a number.
bool Symbols_Impl::istextnumber(const char* text) {
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// Position is that of the opening bracket. In a[b[1]].c with position 1 the depth goes to 2 at 3,
// back to 1 at 5 and to 0 at 6, which is returned. A match lies after position, so 0 is free to
// mean that there is none.
unsigned int Symbols_Impl::findclosebracket(const std::string& name, unsigned int position) {
    int depth = 1;
    for (std::size_t i = static_cast<std::size_t>(position) + 1; i < name.size(); ++i) {
        if (name[i] == '[') ++depth;
        if (name[i] == ']' && --depth == 0) return static_cast<unsigned int>(i);
    }
    return 0;
}

int Symbols_Impl::getarrayindex(const std::string& text) const {
    // istextnumber stops at the first NUL, so text with one inside would be judged by its
    // beginning alone; the find sends such text to the evaluator.
    if (text.find('\0') == std::string::npos && istextnumber(text.c_str())) return toint(text);
    // With i at 2, rows[${i}+1] arrives here as "2+1" and becomes @eval(2+1), giving 3. The result
    // may be negative, which the callers check.
    return toint(eval("@eval(" + text + ")", owner_));
}

bool Symbols_Impl::indirect(const std::string& name, std::string& inner, bool& failed) const {
    if (name.empty()) return false;
    if (name[0] == '$') {
        if (name.size() < 2) failed = true;
        // Drops the two opening characters and the closing one: ${user} has 7 characters, so
        // substr(2, 4) gives user. A shorter name gives an empty inner name, which the walk then
        // rejects.
        inner = name.size() >= 3 ? name.substr(2, name.size() - 3) : std::string();
        return true;
    }
    if (name.find('$') == std::string::npos) return false;
    // The whole name is rendered as a template, index parts included: with i at 2,
    // rows[${i}].title becomes rows[2].title. A rendering error makes the name unresolvable.
    Parser parser(name.data(), name.size(), *owner_);
    inner = parser.run();
    failed = parser.geterrorcount() != 0;
    return true;
}

bool Symbols_Impl::followindirect(std::string& name, Object*& start) const {
    for (int hops = 0;; ++hops) {
        std::string inner;
        bool failed = false;
        if (!indirect(name, inner, failed)) return false;
        // Rendering can yield another name with a $ in it, even the same one again. Up to 64 are
        // followed and the next one fails, which ends such a cycle.
        if (failed || hops >= kMaxIndirections) return true;
        name.swap(inner);
        // The result of an indirection is a full path, so the walk restarts at the root even if
        // the caller gave another start.
        start = const_cast<Object*>(&root_);
    }
}

// For rows[2].title the scan collects "rows", finds that array at the bracket, makes element 2 the
// current object, skips the dot and collects "title", which is looked up after the loop.
bool Symbols_Impl::getobjectforget(const std::string& fullName, Object& start, Object::PtrType& out) const {
    std::string name = fullName;
    Object* cur = &start;
    if (followindirect(name, cur)) return true;
    Object::PtrType hold;  // keeps the current container alive while index texts are evaluated
    std::string key;
    // A lone dot is a key of its own, not a separator; moving i to the end skips the scan.
    if (name == ".") key = name;
    std::size_t i = key.empty() ? 0 : name.size();
    while (i < name.size()) {
        char ch = name[i];
        if (ch == '.') {
            if (key.empty() || !cur->ishash()) return true;
            auto it = cur->hash().find(key);
            if (it == cur->hash().end() || !it->second || !it->second->ishash()) return true;
            hold = it->second;
            cur = hold.get();
            key.clear();
            ++i;
            continue;
        }
        if (ch == '[') {
            unsigned int close = findclosebracket(name, static_cast<unsigned int>(i));
            if (close == 0) return true;
            // Evaluated before the key is looked up, since evaluation can run template code that
            // changes the hash and would invalidate an iterator into it.
            int index = getarrayindex(name.substr(i + 1, close - i - 1));
            Object::PtrType arrayHold = hold;
            const Object* array = cur;
            // An empty key means the bracket follows another one, as in grid[1][2], so the current
            // object itself must be the array.
            if (!key.empty()) {
                if (!cur->ishash()) return true;
                auto it = cur->hash().find(key);
                if (it == cur->hash().end() || !it->second || !it->second->isarray()) return true;
                arrayHold = it->second;
                array = arrayHold.get();
            } else if (!cur->isarray()) {
                return true;
            }
            if (index < 0 || static_cast<std::size_t>(index) >= array->array().size()) return true;
            Object::PtrType element = array->array()[static_cast<std::size_t>(index)];
            std::size_t after = static_cast<std::size_t>(close) + 1;
            if (after == name.size()) {
                out = element;
                return false;
            }
            // A null element can end a path but not be stepped through. Text directly after the
            // bracket, as in list[1]x, is rejected as well.
            if (!element || (name[after] != '[' && name[after] != '.')) return true;
            hold = element;
            cur = hold.get();
            key.clear();
            i = name[after] == '[' ? after : after + 1;
            continue;
        }
        key += ch;
        ++i;
    }
    // The key is empty here for an empty name or one that ends in a dot, such as "user.".
    if (key.empty() || !cur->ishash()) return true;
    auto it = cur->hash().find(key);
    if (it == cur->hash().end()) return true;
    out = it->second;
    return false;
}

bool Symbols_Impl::getobjectforset(const std::string& fullName, Object& start, Object::PtrType& out) {
    std::string name = fullName;
    Object* cur = &start;
    if (followindirect(name, cur)) return true;
    Object::PtrType hold;
    std::string key;
    if (name == ".") key = name;
    std::size_t i = key.empty() ? 0 : name.size();
    while (i < name.size()) {
        char ch = name[i];
        if (ch == '.') {
            if (key.empty()) return true;
            Object::PtrType& p = cur->hash()[key];
            // Fills only a missing or null entry; an object of another kind under the key is kept,
            // unlike in the array step below.
            if (!p) p = std::make_shared<Object>(Object::obj_hash);
            hold = p;
            // Must come before cur moves on, as it concerns the container that may just have
            // gained a child.
            cur->track();
            cur = hold.get();
            key.clear();
            ++i;
            continue;
        }
        if (ch == '[') {
            unsigned int close = findclosebracket(name, static_cast<unsigned int>(i));
            if (close == 0) return true;
            int index = getarrayindex(name.substr(i + 1, close - i - 1));
            if (index < 0 || index > kMaxWriteIndex) return true;
            Object::PtrType arrayHold = hold;
            Object* array = cur;
            if (!key.empty()) {
                Object::PtrType& p = cur->hash()[key];
                // A scalar or hash already stored under the key gives way to an empty array.
                if (!p || !p->isarray()) p = std::make_shared<Object>(Object::obj_array);
                arrayHold = p;
                array = arrayHold.get();
                cur->track();
            } else if (!cur->isarray()) {
                return true;
            }
            Object::ArrayType& a = array->array();
            std::size_t at = static_cast<std::size_t>(index);
            if (at >= a.size()) {
                // Within a rendering, what one index write may allocate counts against its budget.
                RenderContext* ctx = RenderContext::active();
                // With 2 elements, a write to list[5] asks for 5 + 1 - 2 = 4 more. The request
                // comes before the resize, so a refusal leaves the array as it was. When granted,
                // positions 2 to 4 stay null.
                if (ctx != nullptr && !ctx->grow(at + 1 - a.size())) return true;
                a.resize(at + 1);
                array->track();
            }
            std::size_t after = static_cast<std::size_t>(close) + 1;
            if (after == name.size()) {
                // A new scalar takes the position, so a holder of the old element does not see the
                // value about to be written.
                a[at] = std::make_shared<Object>(Object::obj_scalar);
                out = a[at];
                return false;
            }
            if (name[after] == '[') {
                a[at] = std::make_shared<Object>(Object::obj_array);
            } else if (name[after] == '.') {
                a[at] = std::make_shared<Object>(Object::obj_hash);
            } else {
                return true;
            }
            hold = a[at];
            cur = hold.get();
            key.clear();
            i = name[after] == '[' ? after : after + 1;
            continue;
        }
        key += ch;
        ++i;
    }
    if (key.empty() || !cur->ishash()) return true;
    // An object already under the key is handed out itself, so setobject assigns into it and other
    // tables that share it see the new value.
    Object::PtrType& p = cur->hash()[key];
    if (!p) p = std::make_shared<Object>(Object::obj_scalar);
    out = p;
    cur->track();
    return false;
}

Object& Symbols_Impl::getobject(const std::string& name, Object& start) {
    Object::PtrType p;
    // Misses share one placeholder_, so a value written through the returned reference would show
    // up at the next miss.
    if (getobjectforget(name, start, p) || !p) return placeholder_;
    return *p;
}

void Symbols_Impl::copy(const Object& other) {
    // Checked before the first entry is touched, so a throw leaves this table unchanged.
    if (!other.ishash()) throw tptexception("Tried to copy non-hash symbols table");
    Object::HashType& mine = root_.hash();
    for (const auto& e : other.hash()) mine[e.first] = e.second;
    root_.track();
    // The charge follows the size of other, counting names that were already present too: 10
    // entries cost 80 units.
    Object::charge(other.hash().size() * Work::kEntry);
}

}  // namespace TPT
