/*
 * Gives automata their common behaviour: an id with its hash, idle-time tracking, default event
 * handlers that process nothing, and sending through the application's list. Sending works until
 * removedFromAutomataList is called; after that messages are dropped, with listLock_ guarding the
 * switch. The idle values and the cached hash are atomics, so they are read without that lock.
 */
#include "framework/automata.h"

#include <boost/thread/lock_guard.hpp>

#include <cctype>
#include <ios>
#include <ostream>
#include <sstream>
#include <typeinfo>

#include "base/configuration.h"
#include "base/log.h"
#include "framework/application.h"
#include "framework/automatalist.h"
#include "framework/message.h"

TELVO_LOG_MODULE(AUTOMATA);

namespace {

void writeFirst(std::ostream& out, uint32_t first) {
    // Printable ASCII is shown as a character: 65 gives A, 10 gives 0xa. The bound also keeps the
    // argument within what isprint accepts.
    if (first <= 127 && std::isprint(static_cast<int>(first))) {
        out << static_cast<char>(first);
    } else {
        out << "0x" << std::hex << first << std::dec;
    }
}

void writeId(std::ostream& out, const AutomataId& id) {
    writeFirst(out, id.first());
    out << ':' << id.second() << ':' << id.third();
}

// Needs r from 1 to 31, as a shift by 32 is undefined.
uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// One MurmurHash3 mixing step, the 32-bit hash-combine.
uint32_t fold(uint32_t h, uint32_t k) {
    k *= 0xcc9e2d51u;
    k = rotl32(k, 15);
    k *= 0x1b873593u;
    h ^= k;
    h = rotl32(h, 13);
    return h * 5u + 0xe6546b64u;
}

int configuredMaxIdleTime() { return telvo::Configuration::instance->maxAutomataIdleTime(false); }

}  // namespace

std::string AutomataId::asString() const {
    std::ostringstream out;
    writeId(out, *this);
    return out.str();
}

// The parts are chained, so their order matters. There is no finishing mix, so this is not a
// complete MurmurHash3 value.
uint32_t AutomataId::hashValue() const { return fold(fold(fold(0, first_), second_), third_); }

std::ostream& operator<<(std::ostream& out, const AutomataId& id) {
    out << "AutomataId(";
    writeId(out, id);
    return out << ')';
}

Automata::Automata(Application* application, const AutomataId& id)
    : id_(id),
      application_(application),
      lastActivity_(telvo::TelvoTimer().nanos()),
      maxIdleTime_(configuredMaxIdleTime()) {}

Automata::~Automata() = default;

bool Automata::cleanupNow(const telvo::TelvoTimer& now) {
    if (destroyNow_.load(std::memory_order_relaxed)) return true;
    // The division drops fractions: with a limit of 1000, 1000.9 ms counts as 1000 and stays,
    // while 1001 ms is over. Activity recorded after now was taken gives a negative or zero time,
    // which doesn't exceed such a limit.
    const int64_t elapsedMs = (now.nanos() - lastActivity_.load(std::memory_order_relaxed)) / 1000000;
    return elapsedMs > maxIdleTime_.load(std::memory_order_relaxed);
}

void Automata::close() {}

void Automata::event(boost::shared_ptr<Message> message) {
    TLOG_ERROR << typeid(*this).name() << " can't understand message: "
               << (message ? typeid(*message).name() : "null");
}

bool Automata::eventTimer(boost::shared_ptr<Message>&) { return false; }
bool Automata::eventAttach(boost::shared_ptr<Message>&) { return false; }
bool Automata::eventConnect(boost::shared_ptr<Message>&) { return false; }
bool Automata::eventGarbageCollect(boost::shared_ptr<Message>&) { return false; }

void Automata::log(boost::shared_ptr<Message> message) {
    TLOG_TRACE << "Automatatype:" << typeid(*this).name() << " aid:" << id_
               << " got event of messagetype:" << (message ? typeid(*message).name() : "null");
}

bool Automata::match(telvo::TSI&, telvo::Endpoint&) { return false; }

// The object's address, cut to 32 bits where pointers are wider, so two objects may share a value.
uint32_t Automata::hash() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }

std::string Automata::toString() const {
    std::ostringstream out;
    out << typeid(*this).name() << " INTERNAL " << id_;
    return out.str();
}

void Automata::setMaxIdleTime(int milliseconds) {
    // Zero reads the configured limit again at this moment instead of restoring the one from
    // construction.
    maxIdleTime_.store(milliseconds == 0 ? configuredMaxIdleTime() : milliseconds, std::memory_order_relaxed);
}

uint32_t Automata::internalHash() {
    // The release store pairs with this acquire load: a thread that sees the flag also sees the
    // hash. Two threads may both compute it at first, so hash() must give the same result each
    // time. It is computed on first use because a constructor of this class couldn't reach a
    // subclass's override.
    if (!hashCached_.load(std::memory_order_acquire)) {
        hash_.store(hash(), std::memory_order_relaxed);
        hashCached_.store(true, std::memory_order_release);
    }
    return hash_.load(std::memory_order_relaxed);
}

void Automata::removedFromAutomataList() {
    // A sendMessage that has already fetched the list may still deliver after this returns.
    boost::lock_guard<boost::mutex> lock(listLock_);
    removed_ = true;
}

bool Automata::isRemoved() {
    boost::lock_guard<boost::mutex> lock(listLock_);
    return removed_;
}

void Automata::sendMessage(boost::shared_ptr<Message> message) {
    std::shared_ptr<AutomataList> list;
    {
        // Covers only the check and the copy of the pointer. The copy keeps the list alive, and
        // calling it unlocked lets it come back to isRemoved without a deadlock.
        boost::lock_guard<boost::mutex> lock(listLock_);
        if (removed_ || application_ == nullptr) return;
        list = application_->automataList();
    }
    if (list) list->sendMessage(message);
}

size_t Automata::waitingMessages() {
    // The count is a snapshot that other threads may change once the lock is released.
    std::lock_guard<std::mutex> lock(inboxMutex_);
    return inbox_.size();
}

std::ostream& operator<<(std::ostream& out, const Automata& automata) { return out << automata.toString(); }
