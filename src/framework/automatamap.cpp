/*
 * Keeps the live automata under two indexes, by identifier and by hash, that change together under
 * one lock. Insertion fills both and removal empties both, also setting the automata's own
 * registered flag; a lookup reads one of them. Work that calls into many automata, such as closing
 * or dumping, first copies the pointers under the lock and then runs without it. The lock is not
 * recursive, so a method holding it must not call another that takes it.
 */
#include "framework/automatamap.h"

#include <boost/thread/lock_guard.hpp>
#include <json/value.h>

#include <algorithm>
#include <iomanip>
#include <ostream>

#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

bool AutomataMap::insertAutomata(const boost::shared_ptr<Automata>& automata) {
    if (!automata) return false;
    boost::lock_guard<boost::mutex> lock(lock_);
    const AutomataId& id = automata->getAutomataId();
    if (byId_.find(id) != byId_.end()) {
        TLOG_ERROR << " Automata already in list: " << id;
        return false;
    }
    byId_.emplace(id, automata);
    // Set under the lock, after the identifier entry exists, so the flag and that index change as
    // one step for other holders of the lock.
    automata->registered_.store(true, std::memory_order_release);
    const uint32_t hash = automata->internalHash();
    auto existing = byHash_.find(hash);
    if (existing != byHash_.end()) {
        TLOG_TRACE << "Hash collision detected. " << existing->second->getAutomataId() << " " << hash
                   << " Collides with " << id << " " << hash
                   << ". Hundreds of concurrent collisions could potentially slow the system down.";
    }
    // The hint is the end of the equal hashes, so a newcomer lands behind those already there and
    // a content lookup tries automata of one hash in insertion order.
    byHash_.emplace_hint(byHash_.upper_bound(hash), hash, automata);
    return true;
}

void AutomataMap::eraseAutomata(const boost::shared_ptr<Automata>& automata) {
    if (!automata) return;
    boost::lock_guard<boost::mutex> lock(lock_);
    size_t idErased = 0;
    auto byId = byId_.find(automata->getAutomataId());
    // The pointer is compared too: a different object holding the same identifier stays
    // registered.
    if (byId != byId_.end() && byId->second == automata) {
        byId_.erase(byId);
        idErased = 1;
        automata->registered_.store(false, std::memory_order_release);
    }
    size_t hashErased = 0;
    // The hash must still be what it was at insertion, or the entry is not found here and keeps
    // the automata alive; the count comparison below logs that case as 1 != 0.
    auto range = byHash_.equal_range(automata->internalHash());
    for (auto it = range.first; it != range.second;) {
        if (it->second == automata) {
            it = byHash_.erase(it);
            ++hashErased;
        } else {
            ++it;
        }
    }
    if (idErased != hashErased) {
        TLOG_ERROR << "aMapErase != hashMapErase " << idErased << " != " << hashErased;
    }
}

boost::shared_ptr<Automata> AutomataMap::findAutomata(const AutomataId& id) const {
    boost::lock_guard<boost::mutex> lock(lock_);
    auto it = byId_.find(id);
    return it == byId_.end() ? boost::shared_ptr<Automata>() : it->second;
}

boost::shared_ptr<Automata> AutomataMap::findAutomata(AutomataMatcher& matcher) const {
    boost::lock_guard<boost::mutex> lock(lock_);
    auto range = byHash_.equal_range(matcher.hash());
    for (auto it = range.first; it != range.second; ++it) {
        // Runs under the registry lock, so a matcher that called back into this map would
        // deadlock.
        if (matcher.match(it->second)) return it->second;
    }
    return boost::shared_ptr<Automata>();
}

AutomataMap::AutomataVector AutomataMap::findAutomatasToClose(const telvo::TelvoTimer& now, ct2c_oper_t oper) {
    AutomataVector taken;
    {
        boost::lock_guard<boost::mutex> lock(lock_);
        for (const auto& entry : byId_) {
            const boost::shared_ptr<Automata>& automata = entry.second;
            // Idle takes non-root automata whose cleanupNow() agrees, nonroot takes them whether
            // idle or not, and all takes the root ones as well.
            if (oper != ct2c_all) {
                if (automata->getAutomataId().isRootStyle()) continue;
                if (oper == ct2c_idle && !automata->cleanupNow(now)) continue;
            }
            taken.push_back(automata);
        }
    }
    // Erasing waits until the scan has released the lock, because eraseAutomata takes it itself
    // and would invalidate the iteration. The vector's references keep the automata alive for the
    // caller once both indexes have let go.
    for (const auto& automata : taken) eraseAutomata(automata);
    return taken;
}

void AutomataMap::stop() {
    // close() may take the automata's event lock, which a running delivery holds while it looks
    // automata up here: close outside the registry lock.
    for (const auto& automata : getAllAutomatas()) automata->close();
}

AutomataMap::AutomataVector AutomataMap::getAllAutomatas() const {
    boost::lock_guard<boost::mutex> lock(lock_);
    AutomataVector all;
    all.reserve(byId_.size());
    for (const auto& entry : byId_) all.push_back(entry.second);
    return all;
}

size_t AutomataMap::size() const {
    boost::lock_guard<boost::mutex> lock(lock_);
    return byId_.size();
}

Json::Value AutomataMap::dumpAsJson() const {
    Json::Value out(Json::arrayValue);
    for (const auto& automata : getAllAutomatas()) {
        Json::Value item(Json::objectValue);
        item["aid"] = automata->getAutomataId().asString();
        item["info"] = automata->toString();
        item["blocked_messages"] = static_cast<Json::Int>(automata->blockedMessages());
        item["handled_messages"] = static_cast<Json::Int>(automata->handledMessages());
        out.append(item);
    }
    return out;
}

void AutomataMap::printStatistics(std::ostream& out) const {
    const AutomataVector all = getAllAutomatas();
    // Starts at the length of the "AID" heading; with identifiers of 5 and 12 characters the
    // column becomes 12 wide.
    size_t width = 3;
    for (const auto& automata : all) width = std::max(width, automata->getAutomataId().asString().size());
    out << std::dec << all.size() << '\n' << std::left << std::setw(static_cast<int>(width)) << "AID" << " Info";
    for (const auto& automata : all) {
        out << '\n'
            << std::left << std::setw(static_cast<int>(width)) << automata->getAutomataId().asString() << ' '
            << automata->toString();
    }
    // Unlike setw, the left alignment persists on the caller's stream, so it is set back here.
    out << std::right;
}
