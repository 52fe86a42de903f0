/*
 * Brings an event core up and down in a fixed order. Initialising builds the automata list first,
 * then runs the subclass hooks with the timer channel between root automata and other channels.
 * Running starts the channels before the list, while stopping halts the list, stops and closes the
 * channels and then waits for the workers. The atomic stopped_ flag ties these paths together:
 * once a stop has set it, new automata, new channels and another run are turned away.
 */
#include "framework/application.h"

#include <ostream>

#include "base/configuration.h"
#include "base/log.h"
#include "crypto/certificate.h"
#include "framework/automata.h"
#include "framework/automatalist.h"
#include "framework/channel.h"
#include "framework/timerchannel.h"

TELVO_LOG_MODULE(DEFAULT);

Application::Application(const std::string& name, int workers, telvo::CallbackReceiver* receiver)
    : workers_(workers), receiver_(receiver), rootStore_(new telvo::CertificateRootStore()), name_(name) {}

Application::~Application() {
    TLOG_TRACE << "~Application() " << name_;
    logStop(true);
    // Whichever thread lets go of the application stops it here, while the application its
    // automata point to still exists. On one of its workers the list joins the other workers and
    // leaves this one to end on its own once the handler has returned; on an io thread of one of
    // its channels the channel's io service leaves that thread to end on its own and is released
    // from another thread.
    stopCore();
    // The list is null when initialise was never called, hence the test here and in the stop.
    if (list_) list_->deleteList();
}

bool Application::initPre(int&) { return true; }

bool Application::initPost(int&) { return true; }

bool Application::initAutomataList(int&) {
    std::string queueName = "AutomataList";
    if (!name_.empty()) queueName += " " + name_;
    list_ = AutomataList::create(queueName.c_str());
    list_->setName(name_);
    return list_->initialise(workers_);
}

bool Application::initTimerChannel(int& reason) {
    boost::shared_ptr<TimerChannel> timers(new TimerChannel(list_));
    // Only a weak pointer is kept; the channels_ set is what holds the timer channel for the
    // application.
    timerChannel_ = timers;
    // Added before its own initialise, so that a stop also stops and closes it when that step
    // fails.
    addChannel(timers);
    return timers->initialise(reason);
}

bool Application::initialise(int& reason) {
    reason = 0;
    if (initialiseCalled_) {
        TLOG_ERROR << "Application allready initialised";
        return false;
    }
    initialiseCalled_ = true;
    TLOG_DEBUG << "Initialising AutomataList in " << name_;
    // Comes before all hooks because addAutomata silently drops its argument while there is no
    // list.
    initAutomataList(reason);
    TLOG_DEBUG << "Pre-initialising for " << name_;
    if (!initPre(reason)) {
        TLOG_ERROR << "Could not pre-initialise misc in " << name_;
        return false;
    }
    TLOG_DEBUG << "Initialising RootAutomata for " << name_;
    if (!initRootAutomata(reason)) {
        TLOG_ERROR << "Could not initialise root automata in " << name_;
        return false;
    }
    if (!initTimerChannel(reason)) {
        TLOG_ERROR << "Could not initialise timerChannel in " << name_ << " reason_ " << reason;
        return false;
    }
    TLOG_DEBUG << "Initialising Channels for " << name_;
    if (!initChannels(reason)) {
        TLOG_ERROR << "Could not initialise channels in " << name_ << " reason: " << reason;
        return false;
    }
    TLOG_DEBUG << "Post-initialising for " << name_;
    if (!initPost(reason)) {
        TLOG_ERROR << "Could not post-initialise misc in " << name_;
        return false;
    }
    TLOG_DEBUG << "Initialisation of application '" << name_ << "' complete";
    initialised_ = true;
    stopped_ = false;
    return true;
}

bool Application::run() {
    if (!initialised_ || stopped_) return false;
    // A channel that fails to start ends the call with the earlier ones still running, until the
    // application is stopped.
    for (const auto& channel : channels_) {
        if (!channel->run()) return false;
    }
    return list_->run();
}

void Application::logStop(bool internal) const {
    TLOG_INFO << "API: Stop " << name_ << (internal ? " internal" : "") << " stopped=" << (stopped_ ? 1 : 0);
}

void Application::stop(bool internal) {
    logStop(internal);
    // The wait for the workers would include the calling thread. When the application has already
    // stopped, the call returns without logging an error.
    if (list_ && list_->isCurrentWorker()) {
        if (!stopped_) {
            TLOG_ERROR << "API: Stop " << name_ << " refused: called from one of its own worker threads";
        }
        return;
    }
    for (const auto& channel : channels_) {
        if (!channel->runsOnThisThread()) continue;
        if (!stopped_) {
            TLOG_ERROR << "API: Stop " << name_ << " refused: called from an io thread of its " << channel->getName();
        }
        return;
    }
    stopCore();
}

void Application::stopCore() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    // The flag is set before anything is stopped, so handlers still running can't add automata or
    // channels meanwhile. A caller that waited for the mutex finds it set and leaves.
    if (stopped_.exchange(true)) return;
    if (list_) list_->stop();
    for (const auto& channel : channels_) {
        channel->stop();
        channel->close();
    }
    if (list_) waitUntilStopped();
}

void Application::waitUntilStopped() {
    if (list_) list_->waitUntilWorkersStopped();
}

void Application::addAutomata(const boost::shared_ptr<Automata>& automata) {
    if (stopped_ || !list_) return;
    if (!automata) {
        TLOG_ERROR << "Trying to add null automata";
        return;
    }
    TLOG_DEBUG << "Insert automata:" << automata->toString();
    list_->insertAutomata(automata);
}

void Application::addChannel(const boost::shared_ptr<Channel>& channel) {
    if (stopped_ || !channel) return;
    // Adding the same channel twice keeps one entry. The set is ordered by pointer and not by time
    // of adding, so channels can't rely on being started or stopped in a given order.
    channels_.insert(channel);
}

void Application::printStatistics(std::ostream& out) const {
    if (list_) list_->printStatistics(out);
}

std::ostream& operator<<(std::ostream& out, const Application& application) {
    // Sets decimal because the stream may arrive in hex mode; it stays decimal afterwards.
    return out << application.getName() << " running workers:" << std::dec << application.workerCount();
}
