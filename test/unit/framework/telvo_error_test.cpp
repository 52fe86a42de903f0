// The connection error category: its name, message table and code identity.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "comm/framing/telvo_error.h"

namespace telvo {
namespace {

// Pins down the texts, the category name and the comparison rules of the connection errors. Codes
// are made with make_error_code or by implicit conversion, and their texts come from the category,
// which has a fallback for values outside its table.
TEST(TelvoErrorTest, MessagesOfTheTable) {
    const struct {
        TelvoErrors code;
        const char* text;
    } cases[] = {
        {err_success, "success"},
        {err_stopped, "stopped"},
        {err_packet_too_large, "Packet too large"},
        {err_invalid_packet, "Invalid packet received possibly because the socket was closed"},
        {err_rendezvous_connect_failed, "Rendezvous Connect Failed"},
        {err_crypto_context_init, "failed initializing crypto context"},
        {err_crypto_context_init_2, "failed initializing crypto context"},
        {err_psk_connect_unsupported, "Device dows not support Psk connect"},
    };
    for (const auto& c : cases) EXPECT_EQ(make_error_code(c.code).message(), c.text) << c.code;
}

TEST(TelvoErrorTest, CodesOutsideTheTable) {
    const auto& category = TelvoErrorCategoryContainer::category();
    // The fallback appends the value in decimal, sign included, so -1 is formatted and not used as
    // an index.
    EXPECT_EQ(category.message(37), "default error message 37");
    EXPECT_EQ(category.message(-1), "default error message -1");
    EXPECT_STREQ(category.name(), "Telvo errors");
}

TEST(TelvoErrorTest, CodesCompareByValueAcrossThreads) {
    std::vector<boost::system::error_code> made(8);
    std::vector<std::thread> threads;
    // The vector has its full size beforehand and each thread writes only its own element, so no
    // lock is needed; i is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < made.size(); ++i) {
        threads.emplace_back([&made, i] { made[i] = make_error_code(err_stopped); });
    }
    for (auto& t : threads) t.join();
    for (const auto& code : made) {
        EXPECT_EQ(code, made[0]);
        EXPECT_STREQ(code.category().name(), "Telvo errors");
    }
    // These two share one message text, yet differ, since equality looks at value and category and
    // not at the text.
    EXPECT_NE(make_error_code(err_crypto_context_init), make_error_code(err_crypto_context_init_2));
    boost::system::error_code implicit = err_stopped;
    EXPECT_EQ(implicit, make_error_code(err_stopped));
}

}  // namespace
}  // namespace telvo
