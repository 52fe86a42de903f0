#pragma once

// In-process publish/subscribe by topic name. notify() only queues; one notifier thread
// ("TopicNotifier") calls the listeners of each notification in publish order.

#include <memory>
#include <string>

#include "base/singleton.h"

namespace telvo {

class ITelvoTopicListener : public std::enable_shared_from_this<ITelvoTopicListener> {
public:
    virtual void receiveNotification(const std::string& topic, const std::string& message) = 0;
    virtual ~ITelvoTopicListener() = default;
};

struct TelvoNotification {
    std::string topic;
    std::string message;
};

class TelvoTopicServiceImpl;

class TelvoTopicService : public Singleton<TelvoTopicService> {
public:
    // Process-wide through accessInstance(); tests may make their own.
    TelvoTopicService();
    ~TelvoTopicService() override;

    bool subscribe(const std::string& topic, const std::shared_ptr<ITelvoTopicListener>& listener);
    bool unsubscribe(const std::string& topic, const std::shared_ptr<ITelvoTopicListener>& listener);
    void notify(const std::string& topic, const std::string& message);

private:
    std::unique_ptr<TelvoTopicServiceImpl> impl_;
};

}  // namespace telvo
