/*
 * Implements a value that is empty, a string, an array, a hash or a token, with elements held by
 * shared pointers that several containers may share. Assignments build the new value first, copy
 * it deeply if it would lead back to this object, then swap it in and release the old one. Walks
 * over nested values use work lists instead of recursion, so depth does not cost stack. Two
 * per-thread accounts run alongside: a work counter that takework empties, and an optional meter
 * to which track reports each object's size.
 */
#include "tpt/object.h"

#include <unordered_map>
#include <unordered_set>

#include "tpt/tptexception.h"

namespace TPT {

namespace {

// Moves the element pointers out of a container value.
void takeChildren(std::variant<std::monostate, std::string, Object::ArrayType, Object::HashType, TokenType>& v,
                  std::vector<Object::PtrType>& out) {
    // The pointers are moved out before the container is cleared, so clearing destroys no element;
    // the list in out now keeps them alive.
    if (auto* a = std::get_if<Object::ArrayType>(&v)) {
        for (auto& p : *a)
            if (p) out.push_back(std::move(p));
        a->clear();
    } else if (auto* h = std::get_if<Object::HashType>(&v)) {
        for (auto& e : *h)
            if (e.second) out.push_back(std::move(e.second));
        h->clear();
    }
}

thread_local unsigned long long workDone = 0;
thread_local ValueMeter* activeMeter = nullptr;

// A heap object with its shared-pointer control block; a map entry with its node.
constexpr std::size_t kObjectBytes = sizeof(Object) + 16;
constexpr std::size_t kHashEntryBytes = 32 + sizeof(std::pair<const std::string, Object::PtrType>);

// A capacity of up to 15 counts as stored inside the string object, which kObjectBytes already
// covers. A capacity of 40 adds 41 bytes, including the terminator.
std::size_t textBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

}  // namespace

// Returns the meter that was active before, so that a caller can put it back when its own scope
// ends. The setting applies to the current thread only.
ValueMeter* ValueMeter::activate(ValueMeter* meter) {
    ValueMeter* before = activeMeter;
    activeMeter = meter;
    return before;
}

ValueMeter* ValueMeter::active() { return activeMeter; }

// Counts this object alone. An array adds its pointer slots but not its elements, because they
// report themselves.
std::size_t Object::footprint() const {
    std::size_t n = kObjectBytes;
    if (auto* s = std::get_if<std::string>(&value_))
        n += textBytes(*s);
    else if (auto* a = std::get_if<ArrayType>(&value_))
        n += a->capacity() * sizeof(PtrType);
    else if (auto* h = std::get_if<HashType>(&value_))
        n += h->size() * kHashEntryBytes;
    else if (auto* t = std::get_if<TokenType>(&value_))
        n += textBytes(t->value);
    return n;
}

// Replaces this object's earlier entry in the active meter with its present size, so repeated
// calls do not add up. An entry made under a different meter is not subtracted anywhere; comparing
// ids avoids touching a meter that may be gone.
void Object::track() {
    ValueMeter* m = activeMeter;
    if (m == nullptr) return;
    std::size_t now = footprint();
    if (meterid_ == m->id) {
        m->remove(metered_);
    } else {
        meterid_ = m->id;
    }
    m->add(now);
    metered_ = now;
}

void Object::untrack() {
    ValueMeter* m = activeMeter;
    if (m != nullptr && meterid_ == m->id) m->remove(metered_);
    meterid_ = 0;
    metered_ = 0;
}

unsigned long long Object::takework() {
    unsigned long long w = workDone;
    workDone = 0;
    return w;
}

void Object::charge(unsigned long long units) { workDone += units; }

// Charges the top level only, matching a copy that shares its elements. The division rounds down,
// so a text shorter than Work::kTextBytes costs nothing.
void Object::charge(const Value& value) {
    if (auto* s = std::get_if<std::string>(&value))
        workDone += s->size() / Work::kTextBytes;
    else if (auto* a = std::get_if<ArrayType>(&value))
        workDone += a->size();
    else if (auto* h = std::get_if<HashType>(&value))
        workDone += h->size();
}

Object::Value Object::emptyValue(obj_types type) {
    switch (type) {
        case obj_none: return Value();
        case obj_scalar: return Value(std::string());
        case obj_array: return Value(ArrayType());
        case obj_hash: return Value(HashType());
        case obj_token: return Value(TokenType());
    }
    throw tptexception("Invalid object type");
}

// Releasing a value frees deeply nested containers without recursion: element objects that
// nothing else holds give up their own elements to the work list before they are destroyed.
void Object::replace(Value value) {
    // The new value is in place and metered before the old one is released, so destructors run
    // while this object is already consistent.
    Value old = std::move(value_);
    value_ = std::move(value);
    track();
    release(old);
}

void Object::release(Value& old) {
    // Compares the variant's index with the enumeration, so obj_array and obj_hash must have the
    // same positions as their alternatives in Value.
    if (old.index() != obj_array && old.index() != obj_hash) return;
    std::vector<PtrType> pending;
    takeChildren(old, pending);
    while (!pending.empty()) {
        PtrType p = std::move(pending.back());
        pending.pop_back();
        // A count of 1 means the list holds the last reference, so p is destroyed at the end of
        // this round and its elements can be taken first. A shared object keeps its elements for
        // its other owners.
        if (p.use_count() == 1) takeChildren(p->value_, pending);
    }
}

// Tells whether target can be found among the elements of value, at any depth. value itself is no
// object, so a caller that wants to test one object wraps it in an array, as append does.
bool Object::reaches(const Value& value, const Object* target) {
    std::vector<const Object*> pending;
    unsigned long long walked = 0;
    auto push = [&pending, &walked](const Value& v) {
        if (auto* a = std::get_if<ArrayType>(&v)) {
            for (const auto& p : *a)
                if (p) pending.push_back(p.get());
            walked += a->size();
        } else if (auto* h = std::get_if<HashType>(&v)) {
            for (const auto& e : *h)
                if (e.second) pending.push_back(e.second.get());
            walked += h->size();
        }
    };
    push(value);
    std::unordered_set<const Object*> seen;
    const Value& own = target->value_;
    const std::size_t ownSize = std::holds_alternative<ArrayType>(own)  ? std::get<ArrayType>(own).size()
                                : std::holds_alternative<HashType>(own) ? std::get<HashType>(own).size()
                                                                        : 0;
    bool pruned = false;
    bool found = false;
    while (!pending.empty()) {
        const Object* o = pending.back();
        pending.pop_back();
        if (o == target) {
            found = true;
            break;
        }
        // If the target is not already below its own elements, searching them cannot find it, so
        // they can be skipped. Marking them costs ownSize steps and therefore waits until the walk
        // has cost more: with 1000 own elements, a walk of 3 never pays for it.
        if (!pruned && walked > ownSize) {
            // From here on the target's own elements count as visited.
            pruned = true;
            if (auto* a = std::get_if<ArrayType>(&own)) {
                for (const auto& p : *a)
                    if (p) seen.insert(p.get());
            } else if (auto* h = std::get_if<HashType>(&own)) {
                for (const auto& e : *h)
                    if (e.second) seen.insert(e.second.get());
            }
            walked += ownSize;
        }
        // An object reached by several paths is expanded once, which bounds the walk.
        if (seen.insert(o).second) push(o->value_);
    }
    charge(walked * Work::kWalked);
    return found;
}

// Copies a whole graph and keeps its shape: the map returns the same copy for an object met twice.
// Containers are first made empty and queued, then filled in the loop, and a null pointer stays
// null.
Object::PtrType Object::deepcopy(const PtrType& source) {
    std::unordered_map<const Object*, PtrType> made;
    std::vector<std::pair<const Object*, Object*>> pending;
    auto copyOf = [&made, &pending](const PtrType& s) -> PtrType {
        if (!s) return PtrType();
        auto it = made.find(s.get());
        if (it != made.end()) return it->second;
        auto d = std::make_shared<Object>();
        // Entered before the elements are copied, so a path leading back here finds this copy
        // instead of starting another.
        made[s.get()] = d;
        if (s->isarray() || s->ishash()) {
            d->value_ = emptyValue(s->gettype());
            pending.emplace_back(s.get(), d.get());
        } else {
            d->value_ = s->value_;
            d->track();
        }
        return d;
    };
    PtrType result = copyOf(source);
    unsigned long long walked = 0;
    while (!pending.empty()) {
        // The pair is copied out before the pop, because copyOf appends to pending while the
        // container is being filled.
        auto [s, d] = pending.back();
        pending.pop_back();
        if (s->isarray()) {
            ArrayType& out = std::get<ArrayType>(d->value_);
            for (const auto& c : s->array()) out.push_back(copyOf(c));
            walked += s->array().size();
        } else {
            HashType& out = std::get<HashType>(d->value_);
            for (const auto& e : s->hash()) out[e.first] = copyOf(e.second);
            walked += s->hash().size();
        }
        d->track();
    }
    charge(walked * Work::kDeepCopied);
    return result;
}

// Keeps an object from becoming its own descendant. If A holds [x] and is assigned [A, y], A ends
// up as [[x], y], where the inner array is a copy of A as it was. When a loop is found, every
// element is copied, each by its own deepcopy call, so two elements that shared an object no
// longer do.
void Object::breakcycles(Value& value) const {
    // Only an object held by a shared pointer can be an element of anything.
    if (weak_from_this().expired() || !reaches(value, this)) return;
    if (auto* a = std::get_if<ArrayType>(&value)) {
        for (auto& p : *a) p = deepcopy(p);
    } else if (auto* h = std::get_if<HashType>(&value)) {
        for (auto& e : *h) e.second = deepcopy(e.second);
    }
}

void Object::append(PtrType element) {
    // Turns any other kind into an empty array first. The element is passed by value, so it
    // survives even if the old value held it.
    array();
    if (element && !weak_from_this().expired()) {
        Value probe(ArrayType{element});
        if (reaches(probe, this)) element = deepcopy(element);
    }
    std::get<ArrayType>(value_).push_back(std::move(element));
    track();
}

Object::Object(obj_types type) : value_(emptyValue(type)) { track(); }

Object::Object(const std::vector<std::string>& texts) : value_(ArrayType()) {
    ArrayType& a = std::get<ArrayType>(value_);
    a.reserve(texts.size());
    for (const auto& t : texts) a.push_back(std::make_shared<Object>(t));
    track();
}

Object::Object(const std::map<std::string, std::string>& texts) : value_(HashType()) {
    HashType& h = std::get<HashType>(value_);
    for (const auto& e : texts) h[e.first] = std::make_shared<Object>(e.second);
    track();
}

Object::~Object() {
    // Uses the recorded size, so it stays correct for an object whose elements release has already
    // taken away.
    untrack();
    release(value_);
}

Object& Object::operator=(obj_types type) {
    settype(type);
    return *this;
}

Object& Object::operator=(const std::string& text) {
    if (auto* s = std::get_if<std::string>(&value_)) {
        *s = text;
        // The assignment may have changed the string's capacity, so the size is reported again.
        track();
    } else {
        replace(Value(text));
    }
    return *this;
}

Object& Object::operator=(const TokenType& token) {
    if (auto* t = std::get_if<TokenType>(&value_)) {
        *t = token;
        track();
    } else {
        replace(Value(token));
    }
    return *this;
}

Object& Object::operator=(const ArrayType& elements) {
    // The elements may be this object's own array, so they are copied before replace lets go of
    // it. Only pointers are copied; the elements remain shared.
    Value v(elements);
    breakcycles(v);
    replace(std::move(v));
    return *this;
}

Object& Object::operator=(const std::vector<std::string>& texts) {
    // The elements are freshly made strings and cannot lead back here, so no cycle check is
    // needed.
    replace(Object(texts).value_);
    return *this;
}

Object& Object::operator=(const std::map<std::string, std::string>& texts) {
    replace(Object(texts).value_);
    return *this;
}

Object& Object::operator=(const HashType& entries) {
    Value v(entries);
    breakcycles(v);
    replace(std::move(v));
    return *this;
}

Object& Object::operator=(const Object& other) {
    // The source may be an element of this object: copy it before releasing anything.
    if (this == &other) return *this;
    Value v(other.value_);
    charge(v);
    breakcycles(v);
    replace(std::move(v));
    return *this;
}

std::string& Object::scalar() {
    // Asking for another kind discards the present value, as in array and hash. Changes made
    // through the returned reference reach the meter only at the next track.
    if (!isscalar()) replace(Value(std::string()));
    return std::get<std::string>(value_);
}

Object::ArrayType& Object::array() {
    if (!isarray()) replace(Value(ArrayType()));
    return std::get<ArrayType>(value_);
}

Object::HashType& Object::hash() {
    if (!ishash()) replace(Value(HashType()));
    return std::get<HashType>(value_);
}

TokenType& Object::token() {
    // Unlike scalar, array and hash, this does not convert, so a wrong kind leaves the value
    // untouched.
    if (!istoken()) throw tptexception("Object is not a token");
    return std::get<TokenType>(value_);
}

const TokenType& Object::token() const {
    if (!istoken()) throw tptexception("Object is not a token");
    return std::get<TokenType>(value_);
}

Object& Object::operator[](unsigned int index) {
    ArrayType& a = array();
    // Widening before adding 1 keeps the largest index from wrapping to 0 where size_t is wider
    // than unsigned int. With 2 elements and index 5 the array grows to 6, and the loop then gives
    // each null slot up to 5 an empty object.
    if (a.size() < static_cast<std::size_t>(index) + 1) a.resize(static_cast<std::size_t>(index) + 1);
    for (std::size_t i = 0; i <= index; ++i)
        if (!a[i]) a[i] = std::make_shared<Object>();
    track();
    return *a[index];
}

Object& Object::operator[](const std::string& key) {
    // Looking up a missing key creates an entry; exists tests for one without changing the hash.
    PtrType& p = hash()[key];
    if (!p) p = std::make_shared<Object>();
    track();
    return *p;
}

bool Object::exists(const std::string& key) const {
    const HashType* h = std::get_if<HashType>(&value_);
    return h != nullptr && h->count(key) != 0;
}

void Object::settype(obj_types type) {
    // A kind out of range throws after the old value was released.
    replace(Value());
    value_ = emptyValue(type);
    track();
}

void Object::create(obj_types type) {
    // Built before the test, so an invalid kind throws even if the object already holds something
    // and would be left alone.
    Value v = emptyValue(type);
    if (gettype() == obj_none) {
        value_ = std::move(v);
        track();
    }
}

void Object::deallocate() { replace(Value()); }

void Object::createcopy(const Object& source) {
    if (gettype() != obj_none) return;
    // Elements are shared with the source, not duplicated. The cycle check still matters for an
    // empty object, because the source may contain it.
    Value v(source.value_);
    charge(v);
    breakcycles(v);
    value_ = std::move(v);
    track();
}

}  // namespace TPT
