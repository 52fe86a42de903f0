/*
 * Keeps garbage collection going as a loop: a timed message reaches the root automata, which
 * cleans its list and hands the same message back to the timer channel.
 */
#include "framework/rootautomata.h"

#include "base/configuration.h"
#include "base/log.h"
#include "framework/application.h"
#include "framework/automatalist.h"
#include "framework/timerchannel.h"

TELVO_LOG_MODULE(DEFAULT);

RootAutomata::RootAutomata(Application* application, const AutomataId& id, std::shared_ptr<AutomataList> list)
    : Automata(application, id),
      list_(std::move(list)),
      interval_(telvo::Configuration::instance->automataCleanUpInterval(false)) {}

void RootAutomata::internalCleanup(const telvo::TelvoTimer&) {}

void RootAutomata::schedule(const boost::shared_ptr<Message>& message) {
    if (application() == nullptr) return;
    // Without a timer channel nothing is registered and the loop ends.
    if (boost::shared_ptr<TimerChannel> timers = application()->timerChannel()) {
        timers->registerTimedMessage(interval_, message);
    }
}

void RootAutomata::initGarbageCollection() {
    if (started_) return;
    // Set even when schedule() finds no timer channel, so that channel must exist before the first
    // call; a later call does nothing.
    started_ = true;
    schedule(boost::shared_ptr<Message>(new GarbageCollectMessage(getAutomataId(), AutomataId())));
}

bool RootAutomata::eventGarbageCollect(boost::shared_ptr<Message>& message) {
    const telvo::TelvoTimer now;
    internalCleanup(now);
    if (list_) list_->cleanup(now);
    // Comes after the cleanup, so the next pass is not requested until this one is done.
    schedule(message);
    return true;
}

bool GarbageCollectMessage::isExecuted(boost::shared_ptr<Message>& self, boost::shared_ptr<Automata>& automata) {
    return automata->eventGarbageCollect(self);
}
