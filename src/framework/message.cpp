/*
 * Base behaviour of an addressed event: it leaves the handling to its automata and can describe
 * itself for logs.
 */
#include "framework/message.h"

#include <ostream>
#include <sstream>
#include <typeinfo>

#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

Message::Message(const AutomataId& target, const AutomataId& zink) : automataId_(target), zinkAId_(zink) {}

Message::~Message() = default;

bool Message::isExecuted(boost::shared_ptr<Message>&, boost::shared_ptr<Automata>&) { return false; }

std::string Message::toString() const {
    std::ostringstream out;
    // Through the reference typeid yields the derived type, so subclasses need no toString() of
    // their own.
    out << typeid(*this).name() << " automataId_=" << automataId_ << " zinkAId_=" << zinkAId_;
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const Message& message) { return out << message.toString(); }
