// The parser table is made on first use. Its own process, so that the two threads below really
// make that first use: any earlier parse in the same process would have built it already.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "util/parse_web_data.h"

namespace ParseWebData {
namespace {

TEST(Dispatch, ConcurrentFirstUse) {
    const char* const types[] = {"text/plain", "application/x-www-form-urlencoded",
                                 "multipart/form-data; boundary=B", "text/plain"};
    const std::string bodies[] = {
        "a=1", "a=1", "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--B--\r\n", "a=1"};
    bool ok[4] = {false, false, false, false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            WebDataMap fields;
            ok[i] = parse_post_data(bodies[i], types[i], fields) && fields["a"].value == "1";
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ok[i]) << types[i];
}

}  // namespace
}  // namespace ParseWebData
