#pragma once

// The registry of the live automata of one AutomataList: one index by identifier (every
// delivery looks its target up there) and one by hash value for lookups by content.

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/unordered_map.hpp>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <vector>

#include "framework/automata.h"

namespace Json {
class Value;
}

// A lookup by content: the registry walks the automata stored under hash() and returns the
// first one match() accepts.
class AutomataMatcher {
public:
    virtual ~AutomataMatcher() = default;
    virtual bool match(const boost::shared_ptr<Automata>& automata) = 0;
    virtual uint32_t hash() = 0;
};

class AutomataMap {
public:
    enum ct2c_oper_t { ct2c_idle = 0, ct2c_nonroot = 1, ct2c_all = 2 };
    using AutomataVector = std::vector<boost::shared_ptr<Automata>>;

    // False when the identifier is already registered.
    bool insertAutomata(const boost::shared_ptr<Automata>& automata);
    void eraseAutomata(const boost::shared_ptr<Automata>& automata);
    boost::shared_ptr<Automata> findAutomata(const AutomataId& id) const;
    boost::shared_ptr<Automata> findAutomata(AutomataMatcher& matcher) const;
    // The selected automata, already taken out of both indexes.
    AutomataVector findAutomatasToClose(const telvo::TelvoTimer& now, ct2c_oper_t oper);
    // close() on every registered automata; they stay registered.
    void stop();
    AutomataVector getAllAutomatas() const;
    size_t size() const;

    Json::Value dumpAsJson() const;
    void printStatistics(std::ostream& out) const;

private:
    using IdIndex = boost::unordered_map<AutomataId, boost::shared_ptr<Automata>, AutomataIdHash>;
    using HashIndex = std::multimap<uint32_t, boost::shared_ptr<Automata>>;

    IdIndex byId_;
    HashIndex byHash_;
    mutable boost::mutex lock_;
};
