#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "util/topic/telvo_topic_service.h"
#include "wait_for.h"

using telvo_test::waitFor;

namespace {

class Recorder : public telvo::ITelvoTopicListener {
public:
    explicit Recorder(bool throws = false) : throws_(throws) {}
    void receiveNotification(const std::string& topic, const std::string& message) override {
        {
            std::lock_guard<std::mutex> l(m_);
            got_.push_back(topic + ":" + message);
        }
        if (throws_) throw std::runtime_error("listener failed");
    }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> l(m_);
        return got_;
    }

private:
    bool throws_;
    std::mutex m_;
    std::vector<std::string> got_;
};

}  // namespace

TEST(TopicService, ListenersGetEveryNotificationInPublishOrder) {
    telvo::TelvoTopicService service;
    auto a = std::make_shared<Recorder>();
    auto b = std::make_shared<Recorder>();
    service.subscribe("t", a);
    service.subscribe("t", a);  // once only
    service.subscribe("t", b);
    service.subscribe("other", b);
    service.notify("t", "1");
    service.notify("other", "x");
    service.notify("t", "2");
    service.notify("nobody", "dropped");
    service.notify("t", "3");
    ASSERT_TRUE(waitFor([&] { return a->got().size() == 3 && b->got().size() == 4; }));
    EXPECT_EQ((std::vector<std::string>{"t:1", "t:2", "t:3"}), a->got());
    EXPECT_EQ((std::vector<std::string>{"t:1", "other:x", "t:2", "t:3"}), b->got());
}

TEST(TopicService, UnsubscribeStopsDeliveryAndUnknownIsFine) {
    telvo::TelvoTopicService service;
    auto a = std::make_shared<Recorder>();
    auto marker = std::make_shared<Recorder>();
    EXPECT_TRUE(service.unsubscribe("unknown", a));
    service.subscribe("t", a);
    service.subscribe("m", marker);
    EXPECT_TRUE(service.unsubscribe("t", a));
    service.notify("t", "lost");
    service.notify("m", "done");
    ASSERT_TRUE(waitFor([&] { return marker->got().size() == 1; }));
    EXPECT_TRUE(a->got().empty());
}

TEST(TopicService, AThrowingListenerDoesNotStopDelivery) {
    telvo::TelvoTopicService service;
    auto thrower = std::make_shared<Recorder>(true);
    auto steady = std::make_shared<Recorder>();
    service.subscribe("t", thrower);
    service.subscribe("t", steady);
    service.notify("t", "1");
    service.notify("t", "2");
    ASSERT_TRUE(waitFor([&] { return steady->got().size() == 2 && thrower->got().size() == 2; }));
}

TEST(TopicService, ProcessWideInstance) {
    auto* one = telvo::TelvoTopicService::accessInstance();
    EXPECT_EQ(one, telvo::TelvoTopicService::accessInstance());
    auto r = std::make_shared<Recorder>();
    one->subscribe("shared", r);
    one->notify("shared", "m");
    ASSERT_TRUE(waitFor([&] { return r->got().size() == 1; }));
    one->unsubscribe("shared", r);
}
