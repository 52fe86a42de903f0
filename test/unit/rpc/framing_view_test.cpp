// Device requests over the connection layer's framing: the wrapper and the invoker on top of the
// framing's own request/response dialogue, with the simulated device's application at the far end.

#include <memory>

#include <gtest/gtest.h>

#include "app/client/impl/utelvo/rpc_manager.h"
#include "app/client/impl/utelvo/utelvo_framing_view.h"
#include "fake_session.h"
#include "peers/device/device_rpc.h"
#include "scripted_framing.h"

namespace telvo {
namespace {

using test::FakeLink;
using test::ScriptedFraming;

ScriptedFraming::DeviceReply fromDevice(const peers::DeviceRpc::Reply& reply) {
    ScriptedFraming::DeviceReply out;
    out.bytes = reply.bytes;
    out.code = reply.exception;
    out.kind = reply.kind == peers::DeviceRpc::Reply::Answer      ? ScriptedFraming::DeviceReply::Answer
               : reply.kind == peers::DeviceRpc::Reply::Exception ? ScriptedFraming::DeviceReply::Notification
                                                                  : ScriptedFraming::DeviceReply::Nothing;
    return out;
}

const char* const kAnswers =
    "times {\"b\": 30}\n"
    "noargs exception 4\n";

class OverFraming : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        device_ = peers::DeviceRpc::parse(test::kInterface, kAnswers, error);
        ASSERT_TRUE(device_) << error;
    }

    // A connection over a scripted framing whose far end answers with `reply`.
    std::shared_ptr<FakeLink> link(ScriptedFraming::Device reply, int type = 5) {
        framing_ = std::make_shared<ScriptedFraming>(std::move(reply), type);
        return std::make_shared<FakeLink>(UTelvoFramingView::of(framing_));
    }

    ScriptedFraming::Device device() {
        return [this](const std::vector<uint8_t>& request) {
            return fromDevice(device_->answer(request.data(), request.size()));
        };
    }

    std::unique_ptr<peers::DeviceRpc> device_;
    std::shared_ptr<ScriptedFraming> framing_;
};

struct Exchange {
    bool ok;
    int status;
    int exceptionCode;
    std::vector<uint8_t> reply;
};

Exchange exchange(UTelvoConnectionWrapperInterface& wrapper, std::vector<uint8_t> request, unsigned completeMs = 200) {
    char buffer[1500];
    std::copy(request.begin(), request.end(), buffer);
    unsigned length = 0;
    Exchange e{false, -1, -1, {}};
    e.ok = wrapper.sendAndReceive(buffer, sizeof buffer, static_cast<unsigned>(request.size()), length, completeMs, 50,
                                  e.status, e.exceptionCode);
    e.reply.assign(buffer, buffer + (e.ok ? length : 0));
    return e;
}

TEST_F(OverFraming, ResultsOfTheDialogue) {
    {
        UTelvoGspConnection wrapper(link(device()));
        const Exchange e = exchange(wrapper, {0, 0, 1, 2, 3});
        EXPECT_TRUE(e.ok);
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.reply, (std::vector<uint8_t>{0, 30}));
    }
    {
        UTelvoGspConnection wrapper(link(device()));
        const Exchange e = exchange(wrapper, {0, 0, 1, 3});
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.status, 2000065);
        EXPECT_EQ(e.exceptionCode, 4);
    }
    {
        // Nothing comes back: the request goes out again every 50 ms until the 200 ms run out.
        UTelvoGspConnection wrapper(link([](const std::vector<uint8_t>&) { return ScriptedFraming::DeviceReply(); }));
        const Exchange e = exchange(wrapper, {0, 0, 1, 2, 3});
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.status, 2000058);
        EXPECT_GE(framing_->requests, 2);
    }
    {
        UTelvoGspConnection wrapper(link([](const std::vector<uint8_t>&) {
            ScriptedFraming::DeviceReply r;
            r.kind = ScriptedFraming::DeviceReply::CloseFraming;
            return r;
        }));
        const Exchange e = exchange(wrapper, {0, 0, 1, 2, 3});
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.status, 2000058) << "closed framing";
        EXPECT_EQ(exchange(wrapper, {0, 0, 1, 2, 3}).status, 2000032) << "nothing can be sent any more";
    }
    {
        auto unsettled = link(device(), 4);
        framing_->unique = false;
        UTelvoGspConnection wrapper(unsettled, 40);
        const Exchange e = exchange(wrapper, {0, 0, 1, 2, 3});
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.status, -1) << "no exchange ran";
        EXPECT_EQ(wrapper.connectionType(), ConnectionType::P2P);
    }
}

// The whole RPC road over the framing's dialogue: the manager's call reaches the device
// application and its answer comes back as JSON.
TEST_F(OverFraming, RpcCallReachesTheDeviceApplication) {
    test::FakeSession session;
    RpcSessionAccess access = session.access();
    int connects = 0;
    access.connect = [&](const std::string&, std::shared_ptr<UTelvoLink>& connection, int&) {
        ++connects;
        connection = link(device());
        return true;
    };
    RpcManager rpc(access);
    std::string message;
    ASSERT_TRUE(rpc.setDefaultInterface(test::kInterface, message)) << message;
    std::string json;
    int error = 0;
    ASSERT_TRUE(rpc.invoke("telvo://dev1/times?a=3", json, error, message)) << error << " " << message;
    EXPECT_EQ(json, "{\n\t\"request\" : \n\t{\n\t\t\"a\" : 3\n\t},\n\t\"response\" : \n\t{\n\t\t\"b\" : 30\n\t}\n}");
    EXPECT_FALSE(rpc.invoke("telvo://dev1/noargs", json, error, message));
    EXPECT_EQ(error, 2000065);
    EXPECT_EQ(message, "TP_E_NO_ACCESS");
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(device_->calls("times"), 1u);
}

}  // namespace
}  // namespace telvo
