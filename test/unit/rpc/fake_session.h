#pragma once

// A session for RPC tests: its cache is real, its connects make scripted device connections. The
// device behind them answers the queries of kInterface.

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/utelvo/query_model_factory.h"
#include "app/client/impl/utelvo/rpc_invoker.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "base/configuration.h"
#include "fake_link.h"

namespace telvo::test {

// The exchange times come from the configuration: its built-in values, for every test executable
// that includes this header.
class ConfigurationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Configuration::instance->readConfigFile("/nonexistent", true, ""); }
};

inline const ::testing::Environment* const kConfigurationEnvironment =
    ::testing::AddGlobalTestEnvironment(new ConfigurationEnvironment());

// "times" (id 258): request uint8 a, response uint16 b. "noargs" (id 259): no request, response uint8 c.
inline const char* const kInterface =
    "<utelvo_queries>"
    "<query id=\"258\" name=\"times\"><request><parameter name=\"a\" type=\"uint8\"/></request>"
    "<response><parameter name=\"b\" type=\"uint16\"/></response></query>"
    "<query id=\"259\" name=\"noargs\"><request/><response><parameter name=\"c\" type=\"uint8\"/></response></query>"
    "</utelvo_queries>";

// A device that answers "times" with b = a * 10, and "noargs" with c = 7.
inline int deviceAnswer(unsigned char* buffer, unsigned, unsigned requestLength, unsigned& length) {
    if (requestLength == 5 && buffer[3] == 2) {
        const unsigned b = buffer[4] * 10u;
        buffer[0] = static_cast<unsigned char>(b >> 8);
        buffer[1] = static_cast<unsigned char>(b & 0xff);
        length = 2;
        return Framing::OK;
    }
    if (requestLength == 4 && buffer[3] == 3) {
        buffer[0] = 7;
        length = 1;
        return Framing::OK;
    }
    return Framing::ERR;
}

// A session whose connects make fake links with the current exchange script.
class FakeSession {
public:
    FakeSession() : cache(std::make_shared<UTelvoConnectionManager>()) {}

    RpcSessionAccess access() {
        RpcSessionAccess a;
        a.connections = [this] { return cache; };
        a.connect = [this](const std::string& host, std::shared_ptr<UTelvoLink>& link, int& error) {
            ++connects;
            hosts.push_back(host);
            if (connectError != 0) {
                error = connectError;
                return false;
            }
            auto made = std::make_shared<FakeLink>(std::make_shared<FakeFraming>(exchange));
            made->micro = micro;
            made->fake().unique = settles;
            links.push_back(made);
            link = made;
            return true;
        };
        a.framingReadyWaitMs = 50;
        return a;
    }

    std::shared_ptr<UTelvoConnectionManager> cache;
    FakeFraming::Exchange exchange = deviceAnswer;
    int connectError = 0;
    bool micro = true;
    bool settles = true;
    std::atomic<int> connects{0};
    std::vector<std::string> hosts;
    std::vector<std::shared_ptr<FakeLink>> links;
};

inline std::shared_ptr<QueryModel> model(const char* name) {
    int code = 0;
    FormattedErrorHandler handler;
    auto all = QueryModelFactory(&handler, kInterface).findAll(code);
    return all ? all->at(name) : nullptr;
}

}  // namespace telvo::test
