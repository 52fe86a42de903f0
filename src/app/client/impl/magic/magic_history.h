#pragma once

// The device hosts the user connected to, newest last, at most 100, kept in
// '<user data directory>/data/history.txt'. Fed by the topic "topicConnectedToRemote".

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/singleton.h"
#include "util/topic/telvo_topic_service.h"

namespace telvo {

class MagicHistoryImpl : public ITelvoTopicListener {
public:
    // Made and subscribed to the topic service.
    static std::shared_ptr<MagicHistoryImpl> create();

    void receiveNotification(const std::string& topic, const std::string& message) override;
    bool historyFileName(std::string& path);
    void allHosts(std::vector<std::string>& hosts);
    void lastHosts(std::vector<std::string>& hosts, unsigned count);
    void visitHost(const std::string& host);
    void writeHosts(const std::vector<std::string>& hosts);

    // A host name (at most 253 characters of letters, digits, '-' and '.') or an IP literal: what may
    // become a line of the file and a name the DNS pre-resolver looks up.
    static bool isValidHost(const std::string& host);

    static constexpr size_t maxHosts = 100;

private:
    void allHostsExcept(std::vector<std::string>& hosts, const std::string& except);

    std::mutex mutex_;
};

class MagicHistory : public Singleton<MagicHistory> {
public:
    MagicHistory();
    ~MagicHistory() override;

    // The subscription exists from construction; start-up calls this once.
    void listenForConnects() {}
    void visitHost(const std::string& host) { impl_->visitHost(host); }
    void allHosts(std::vector<std::string>& hosts) { impl_->allHosts(hosts); }
    void lastHosts(std::vector<std::string>& hosts, unsigned count) { impl_->lastHosts(hosts, count); }
    void writeHosts(const std::vector<std::string>& hosts) { impl_->writeHosts(hosts); }

private:
    std::shared_ptr<MagicHistoryImpl> impl_;
};

}  // namespace telvo
