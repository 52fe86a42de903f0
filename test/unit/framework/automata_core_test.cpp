// Identifiers, messages, the automata base and the registry, without worker threads.

#include <gtest/gtest.h>
#include <json/value.h>

#include <sstream>
#include <thread>

#include "framework/automatamap.h"
#include "util/object_tracker.h"
#include "framework_support.h"
#include "support/log_capture.h"

namespace telvo::test {
namespace {

// googletest takes ownership of a registered environment, so it has to come from new and is not
// deleted here. The 30000 given to it is the default idle time that DestroyNowAndMaxIdleTime
// expects to read back.
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment({"maxAutomataIdleTime=30000"}));

std::string longForm(const AutomataId& id) {
    std::ostringstream out;
    out << id;
    return out.str();
}

// The cases sit on the edges of the first number's text: 0x20 is still written as a character (a
// blank), while 0, 0x7f and 0x80 are written in hex. The second and third numbers are unsigned
// decimals, so 0x80000000 gives 2147483648 and not a negative value.
TEST(AutomataIdTest, TextForms) {
    struct Case {
        AutomataId id;
        const char* shortForm;
    } cases[] = {
        {AutomataId(), "0x0:0:0"},
        {AutomataId('C', 0, 0), "C:0:0"},
        {AutomataId(0x20, 1, 2), " :1:2"},
        {AutomataId(0x7f, 0, 0), "0x7f:0:0"},
        {AutomataId(0x80, 0, 0), "0x80:0:0"},
        {AutomataId(0x1234abcd, 0x80000000u, 0xffffffffu), "0x1234abcd:2147483648:4294967295"},
        {AutomataId('d', 1, 0), "d:1:0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.id.asString(), c.shortForm);
        EXPECT_EQ(longForm(c.id), std::string("AutomataId(") + c.shortForm + ")");
    }
}

// std::hex stays set on a stream until it is changed. If the operator left it on after 0xff, the
// trailing 255 would come out as ff, and so would later numbers of any caller.
TEST(AutomataIdTest, StreamIsDecimalAgainAfterHexFirstNumber) {
    std::ostringstream out;
    out << AutomataId(0xff, 10, 11) << " " << 255;
    EXPECT_EQ(out.str(), "AutomataId(0xff:10:11) 255");
}

TEST(AutomataIdTest, HashIsThe32BitFoldOfTheThreeNumbers) {
    // Reference values of the 32-bit hash-combine over (first, second, third) starting at 0.
    EXPECT_EQ(AutomataId().hashValue(), 0x136a954au);
    // Three small numbers already fill the upper bits of the result. A fold done in a wider type
    // and then cut, or in another order, would miss these constants.
    EXPECT_EQ(AutomataId('C', 0, 0).hashValue(), 0xcb0c4a92u);
    EXPECT_EQ(AutomataId(100, 1, 0).hashValue(), 0xd7c2ec1bu);
    EXPECT_EQ(AutomataId(0xffffffffu, 0x80000000u, 7).hashValue(), 0x31a02e94u);
}

TEST(AutomataIdTest, EqualityAndRootStyle) {
    EXPECT_EQ(AutomataId(1, 2, 3), AutomataId(1, 2, 3));
    EXPECT_NE(AutomataId(1, 2, 3), AutomataId(1, 2, 4));
    // Root style asks for zero in both the second and the third number; the two cases below break
    // one of them at a time.
    EXPECT_TRUE(AutomataId('C', 0, 0).isRootStyle());
    EXPECT_FALSE(AutomataId('C', 0, 1).isRootStyle());
    EXPECT_FALSE(AutomataId('C', 1, 0).isRootStyle());
    EXPECT_TRUE(AutomataId().empty());
}

TEST(MessageTest, FieldsAndTextForm) {
    Message message(AutomataId('C', 0, 0), AutomataId('d', 1, 0));
    EXPECT_FALSE(message.isRedirected());
    // The digit before the type name equals the length of that name: 7 for Message here, 8 for
    // Automata in BaseHooksAndTextForm.
    EXPECT_EQ(message.toString(), "7Message automataId_=AutomataId(C:0:0) zinkAId_=AutomataId(d:1:0)");
    message.resetZink();
    EXPECT_EQ(message.getZink(), AutomataId());
    message.setRedirected();
    EXPECT_TRUE(message.isRedirected());
    std::ostringstream out;
    out << message;
    EXPECT_EQ(out.str(), message.toString());
}

TEST(AutomataTest, IdleTestCountsWholeMilliseconds) {
    RecordingAutomata automata(nullptr, AutomataId('x', 1, 0));
    automata.setMaxIdleTime(100);
    const telvo::TelvoTimer last = automata.lastActivity();
    // Times are computed from the recorded last activity instead of being slept for, so the limit
    // can be hit to the microsecond whatever the machine's load.
    const auto at = [&](std::chrono::nanoseconds after) { return telvo::TelvoTimer(last.timePoint() + after); };
    EXPECT_FALSE(automata.cleanupNow(at(std::chrono::milliseconds(100))));
    // 100999 microseconds count as 100 whole milliseconds, and 100 is not more than the limit of
    // 100. The automata becomes due at 101.
    EXPECT_FALSE(automata.cleanupNow(at(std::chrono::microseconds(100999))));
    EXPECT_TRUE(automata.cleanupNow(at(std::chrono::milliseconds(101))));
}

TEST(AutomataTest, DestroyNowAndMaxIdleTime) {
    RecordingAutomata automata(nullptr, AutomataId('x', 1, 0));
    EXPECT_EQ(automata.maxIdleTime(), 30000);
    automata.setMaxIdleTime(5);
    EXPECT_EQ(automata.maxIdleTime(), 5);
    // Zero does not mean "at once": it brings back the configured default of 30000. A negative
    // value is what makes an automata due with no idle time at all, as the check after -1 shows.
    automata.setMaxIdleTime(0);
    EXPECT_EQ(automata.maxIdleTime(), 30000);
    EXPECT_FALSE(automata.cleanupNow(automata.lastActivity()));
    automata.setMaxIdleTime(-1);
    EXPECT_TRUE(automata.cleanupNow(automata.lastActivity()));
    // Back to the default first, under which the same call gave false above. The last check can
    // then be true through destroyNow() alone.
    automata.setMaxIdleTime(0);
    automata.destroyNow();
    EXPECT_TRUE(automata.cleanupNow(automata.lastActivity()));
}

TEST(AutomataTest, BaseHooksAndTextForm) {
    Automata automata(nullptr, AutomataId('C', 0, 0));
    ScopedCapture log;
    automata.event(boost::shared_ptr<Message>(new Message(AutomataId(), AutomataId())));
    EXPECT_TRUE(log->contains("8Automata can't understand message: 7Message"));
    boost::shared_ptr<Message> message;
    // The message is a null pointer here: the base hooks answer false without needing one.
    EXPECT_FALSE(automata.eventTimer(message));
    EXPECT_FALSE(automata.eventGarbageCollect(message));
    EXPECT_EQ(automata.toString(), "8Automata INTERNAL AutomataId(C:0:0)");
    EXPECT_EQ(automata.internalHash(), automata.hash());
}

TEST(AutomataTest, SendMessageAfterRemovalEnqueuesNothing) {
    TestApplication application("send");
    // The application is initialised but not run, so no worker empties the queue and the test can
    // look at what a send left in it.
    int reason = -1;
    ASSERT_TRUE(application.initialise(reason));
    boost::shared_ptr<RecordingAutomata> automata(new RecordingAutomata(&application, AutomataId('x', 1, 0)));
    auto list = application.automataList();
    automata->sendMessage(testMessage(AutomataId('x', 1, 0), 1));
    EXPECT_FALSE(list->empty());
    boost::shared_ptr<Message> taken;
    // The first message is taken out again, so that an empty list at the end proves the second
    // send added nothing.
    ASSERT_TRUE(list->pop(taken));
    automata->removedFromAutomataList();
    automata->sendMessage(testMessage(AutomataId('x', 1, 0), 2));
    EXPECT_TRUE(list->empty());
    application.stop(false);
}

class AutomataMapTest : public ::testing::Test {
protected:
    boost::shared_ptr<RecordingAutomata> make(const AutomataId& id) {
        return boost::shared_ptr<RecordingAutomata>(new RecordingAutomata(nullptr, id));
    }
    AutomataMap map;
};

TEST_F(AutomataMapTest, DuplicateIdentifierIsRefusedAndErasingTheCopyKeepsTheFirst) {
    auto first = make(AutomataId('x', 1, 0));
    auto copy = make(AutomataId('x', 1, 0));
    ScopedCapture log;
    EXPECT_TRUE(map.insertAutomata(first));
    EXPECT_FALSE(map.insertAutomata(copy));
    EXPECT_TRUE(log->contains(" Automata already in list: AutomataId(x:1:0)"));
    EXPECT_EQ(map.size(), 1u);
    // The copy carries the same identifier as the registered automata, yet erasing it must leave
    // the first in place: erasing goes by the object, not by the identifier alone.
    map.eraseAutomata(copy);
    EXPECT_EQ(map.findAutomata(AutomataId('x', 1, 0)), first);
    map.eraseAutomata(first);
    EXPECT_EQ(map.size(), 0u);
    EXPECT_FALSE(log->contains("aMapErase != hashMapErase"));
}

// Hash and wanted identifier are given separately, so a test can pair a right identifier with a
// wrong hash and see which of the two steers the lookup.
class HashMatcher : public AutomataMatcher {
public:
    HashMatcher(uint32_t hash, AutomataId wanted) : hash_(hash), wanted_(wanted) {}
    bool match(const boost::shared_ptr<Automata>& automata) override { return automata->getAutomataId() == wanted_; }
    uint32_t hash() override { return hash_; }

private:
    uint32_t hash_;
    AutomataId wanted_;
};

// Automata that share one hash value, to exercise the hash index's equal keys.
class SameHashAutomata : public RecordingAutomata {
public:
    using RecordingAutomata::RecordingAutomata;
    uint32_t hash() override { return 42; }
};

TEST_F(AutomataMapTest, MatcherWalksEntriesUnderItsHash) {
    boost::shared_ptr<Automata> a(new SameHashAutomata(nullptr, AutomataId('h', 1, 0)));
    boost::shared_ptr<Automata> b(new SameHashAutomata(nullptr, AutomataId('h', 2, 0)));
    map.insertAutomata(a);
    map.insertAutomata(b);
    HashMatcher second(42, AutomataId('h', 2, 0));
    EXPECT_EQ(map.findAutomata(second), b);
    HashMatcher wrongHash(43, AutomataId('h', 2, 0));
    // The identifier is that of b, but no entry is kept under 43, so match() gets no chance to
    // accept it. A matcher must therefore return the same hash as the automata it looks for.
    EXPECT_FALSE(map.findAutomata(wrongHash));
    // Both entries have the key 42. Erasing by key alone would take b along with a.
    map.eraseAutomata(a);
    HashMatcher first(42, AutomataId('h', 1, 0));
    EXPECT_FALSE(map.findAutomata(first));
    EXPECT_EQ(map.findAutomata(second), b);
}

TEST_F(AutomataMapTest, SelectionForClosing) {
    auto root = make(AutomataId('C', 0, 0));
    auto idle = make(AutomataId('x', 1, 0));
    auto busy = make(AutomataId('x', 2, 0));
    // Root and idle are both due at once, while busy keeps the default of 30000. The root can then
    // be left out of the first selection for being a root only.
    root->setMaxIdleTime(-1);
    idle->setMaxIdleTime(-1);
    for (const auto& a : {root, idle, busy}) map.insertAutomata(a);
    const telvo::TelvoTimer now;

    auto taken = map.findAutomatasToClose(now, AutomataMap::ct2c_idle);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], idle);
    // Selecting also removes: an automata that was handed out for closing can no longer be found,
    // and the later selections do not return it again.
    EXPECT_FALSE(map.findAutomata(AutomataId('x', 1, 0)));

    taken = map.findAutomatasToClose(now, AutomataMap::ct2c_nonroot);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], busy);

    taken = map.findAutomatasToClose(now, AutomataMap::ct2c_all);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], root);
    EXPECT_EQ(map.size(), 0u);
}

TEST_F(AutomataMapTest, StatisticsAndJson) {
    std::ostringstream empty;
    map.printStatistics(empty);
    EXPECT_EQ(empty.str(), "0\nAID Info");
    EXPECT_TRUE(map.dumpAsJson().isArray());
    EXPECT_EQ(map.dumpAsJson().size(), 0u);

    auto root = make(AutomataId('C', 0, 0));
    root->countHandled();
    root->countHandled();
    root->countBlocked();
    map.insertAutomata(root);
    std::ostringstream one;
    map.printStatistics(one);
    // The first column is as wide as its longest entry: "C:0:0" has five characters, so "AID" gets
    // two blanks of padding before the separating one. The empty table above has no padding.
    EXPECT_EQ(one.str(), "1\nAID   Info\nC:0:0 " + root->toString());
    const Json::Value json = map.dumpAsJson();
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["aid"].asString(), "C:0:0");
    EXPECT_EQ(json[0]["info"].asString(), root->toString());
    EXPECT_EQ(json[0]["handled_messages"].asInt(), 2);
    EXPECT_EQ(json[0]["blocked_messages"].asInt(), 1);
}

// close() may wait for a delivery that itself needs the registry: stop must not hold the
// registry lock while it closes.
TEST_F(AutomataMapTest, StopClosesOutsideTheRegistryLock) {
    auto a = make(AutomataId('x', 1, 0));
    map.insertAutomata(a);
    Latch closing;
    // Closing announces itself and then needs the event lock, which the delivery thread holds
    // until its lookup is done. Had stop() kept the registry lock, that lookup would wait for
    // stop() and stop() for the delivery, and neither would end.
    a->onClose = [&] {
        closing.countDown();
        boost::lock_guard<boost::recursive_mutex> lock(a->eventLock());
    };
    Latch holding;
    Latch lookedUp;
    std::thread delivery([&] {
        boost::lock_guard<boost::recursive_mutex> lock(a->eventLock());
        holding.countDown();
        closing.wait();
        map.findAutomata(AutomataId('x', 1, 0));
        lookedUp.countDown();
    });
    // The delivery must own the event lock before stop() begins, or close() could get through
    // without meeting it.
    ASSERT_TRUE(holding.wait());
    map.stop();
    EXPECT_TRUE(lookedUp.wait());
    delivery.join();
    EXPECT_TRUE(a->closed.done());
    EXPECT_EQ(map.size(), 1u);
}

}  // namespace
}  // namespace telvo::test

namespace telvo::test {
namespace {

// Keeps copies of the names and not the tracker pointers, because the tracked objects are gone by
// the time the lists are compared.
class NameRecorder : public ObjectTrackerHandler {
public:
    void objectCreated(const ObjectTracker* tracker) override { created.push_back(tracker->name()); }
    void objectDestroyed(const ObjectTracker* tracker) override { destroyed.push_back(tracker->name()); }
    std::vector<std::string> created, destroyed;
};

TEST(ObjectTrackingTest, AutomataAndMessagesAnnounceThemselves) {
    auto recorder = std::make_shared<NameRecorder>();
    ObjectTrackerSingleton::instance().setHandler(recorder);
    {
        Automata automata(nullptr, AutomataId('x', 1, 0));
        // With parentheses this line would declare a function returning a Message, and no object
        // would be created. The inner scope ends both objects while the handler is still set, in
        // reverse order of construction.
        Message message{AutomataId(), AutomataId()};
    }
    ObjectTrackerSingleton::instance().setHandler(nullptr);
    EXPECT_EQ(recorder->created, (std::vector<std::string>{"Automata", "Message"}));
    EXPECT_EQ(recorder->destroyed, (std::vector<std::string>{"Message", "Automata"}));
}

}  // namespace
}  // namespace telvo::test
