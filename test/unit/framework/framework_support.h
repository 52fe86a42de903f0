#pragma once

// Helpers of the event-core tests: a process configuration with short intervals, a latch to
// wait on, and automata that record what they are given.

#include <gtest/gtest.h>

#include <boost/thread/lock_guard.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/configuration.h"
#include "base/log.h"
#include "framework/application.h"
#include "framework/automata.h"
#include "framework/automatalist.h"
#include "framework/channel.h"
#include "framework/message.h"
#include "framework/rootautomata.h"
#include "unit/runtime/wait_for.h"

namespace telvo::test {

constexpr std::chrono::seconds kDeadline(10);

// Reads a configuration file with the given lines from a fresh temporary directory; the store
// insists on a read file before values that the file may set are used.
inline void loadConfiguration(const std::vector<std::string>& lines) {
    char pattern[] = "/tmp/telvo_framework_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    {
        std::ofstream out(std::string(dir) + "/telvo_config.ini");
        for (const auto& line : lines) out << line << "\n";
    }
    ASSERT_TRUE(Configuration::instance->readConfigFile(dir, true, ""));
    std::filesystem::remove_all(dir);
}

// Reads the configuration and makes logging synchronous once per test program.
class FrameworkEnvironment : public ::testing::Environment {
public:
    explicit FrameworkEnvironment(std::vector<std::string> lines) : lines_(std::move(lines)) {}
    void SetUp() override {
        loadConfiguration(lines_);
        LogHandle(nullptr, 0, Log::LOG).useUnbufferedLog();
    }

private:
    std::vector<std::string> lines_;
};

// Counts down to zero; waits end at the deadline.
class Latch {
public:
    explicit Latch(int count = 1) : count_(count) {}
    void countDown() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ > 0 && --count_ == 0) cond_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = kDeadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, limit, [this] { return count_ == 0; });
    }
    bool done() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_ == 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int count_;
};

using telvo_test::waitFor;

// Turns the given levels on for a module for the lifetime of the object.
class ScopedMask {
public:
    ScopedMask(Log::module_t module, LogMask::log_t levels) : saved_(true) {
        Log::enableEnum(module, levels, __FILE__, __LINE__);
    }

private:
    LogSetting saved_;
};

// A message that carries a number, to tell deliveries apart.
class TestMessage : public Message {
public:
    TestMessage(const AutomataId& target, int number, const AutomataId& zink = AutomataId())
        : Message(target, zink), number(number) {}
    const int number;
};

inline boost::shared_ptr<Message> testMessage(const AutomataId& target, int number,
                                              const AutomataId& zink = AutomataId()) {
    return boost::shared_ptr<Message>(new TestMessage(target, number, zink));
}

// Records every message it is given; a hook runs inside the delivery, under the event lock.
class RecordingAutomata : public Automata {
public:
    RecordingAutomata(Application* application, const AutomataId& id, int expected = 1)
        : Automata(application, id), delivered(expected) {}
    ~RecordingAutomata() override {
        if (destroyed) destroyed->countDown();
    }

    void event(boost::shared_ptr<Message> message) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(message);
        }
        // Counted also when the hook throws.
        struct CountDown {
            Latch& latch;
            ~CountDown() { latch.countDown(); }
        } countDown{delivered};
        if (onEvent) onEvent(message);
    }
    void close() override {
        closed.countDown();
        if (onClose) onClose();
    }

    std::vector<boost::shared_ptr<Message>> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<int> numbers() {
        std::vector<int> out;
        for (const auto& m : messages()) {
            if (auto* t = dynamic_cast<TestMessage*>(m.get())) out.push_back(t->number);
        }
        return out;
    }

    Latch delivered;
    Latch closed;
    Latch* destroyed = nullptr;
    std::function<void(const boost::shared_ptr<Message>&)> onEvent;
    std::function<void()> onClose;

private:
    std::mutex mutex_;
    std::vector<boost::shared_ptr<Message>> messages_;
};

// A root automata that counts its collection passes.
class CountingRootAutomata : public RootAutomata {
public:
    using RootAutomata::RootAutomata;
    void internalCleanup(const telvo::TelvoTimer&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++passes_;
        passed_.notify_all();
    }
    bool waitForPasses(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return passed_.wait_for(lock, kDeadline, [&] { return passes_ >= count; });
    }
    int passes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return passes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable passed_;
    int passes_ = 0;
};

// A channel that writes what the application does with it into a shared journal.
class JournalChannel : public Channel {
public:
    JournalChannel(std::string name, std::vector<std::string>& journal, std::mutex& mutex, bool runResult = true)
        : name_(std::move(name)), journal_(journal), mutex_(mutex), runResult_(runResult) {}
    bool initialise(int& reason) override {
        note("initialise");
        reason = 0;
        return true;
    }
    bool run() override {
        note("run");
        return runResult_;
    }
    void close() override { note("close"); }
    void stop() override { note("stop"); }
    std::string getName() const override { return name_; }

private:
    void note(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.push_back(name_ + " " + what);
    }
    std::string name_;
    std::vector<std::string>& journal_;
    std::mutex& mutex_;
    bool runResult_;
};

// An application whose hooks register a counting root automata (C:0:0) and the given channels.
class TestApplication : public Application {
public:
    explicit TestApplication(const std::string& name, int workers = 2) : Application(name, workers, nullptr) {}

    bool initRootAutomata(int& reason) override {
        root = boost::shared_ptr<CountingRootAutomata>(
            new CountingRootAutomata(this, AutomataId('C', 0, 0), automataList()));
        addAutomata(root);
        return rootResult || (reason = 1000000, false);
    }
    bool initChannels(int& reason) override {
        for (const auto& channel : extraChannels) {
            addChannel(channel);
            if (!channel->initialise(reason)) return false;
        }
        return true;
    }
    bool initPost(int&) override {
        if (collect) root->initGarbageCollection();
        return true;
    }

    boost::shared_ptr<CountingRootAutomata> root;
    std::vector<boost::shared_ptr<Channel>> extraChannels;
    bool rootResult = true;
    bool collect = false;
};

// A running list with one worker (or the given number) and a recording automata (of no
// application) as target.
struct RunningList {
    explicit RunningList(const char* name, AutomataId targetId, int workers = 1) : list(AutomataList::create(name)) {
        list->setName(name);
        list->initialise(workers);
        EXPECT_TRUE(list->run());
        target.reset(new RecordingAutomata(nullptr, targetId, 1));
        list->insertAutomata(target);
    }
    ~RunningList() { list->stop(); }

    std::shared_ptr<AutomataList> list;
    boost::shared_ptr<RecordingAutomata> target;
};

}  // namespace telvo::test
