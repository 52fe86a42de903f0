// The session key: its text form, what equals it and what must not.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/client/impl/session/session_key.h"
#include "util/base64.h"

namespace telvo {
namespace {

TEST(SessionKey, TextIsFortyFourUrlSafeCharactersEndingInTilde) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string text = SessionKey().getKey();
        ASSERT_EQ(44u, text.size());
        EXPECT_EQ('~', text.back());
        for (size_t j = 0; j + 1 < text.size(); ++j) {
            const char c = text[j];
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << text;
        }
        seen.insert(text);
    }
    EXPECT_EQ(50u, seen.size()) << "keys repeat";
}

TEST(SessionKey, EqualsOnlyItsOwnSpelling) {
    const SessionKey key;
    const std::string text = key.getKey();
    EXPECT_TRUE(key == text);
    EXPECT_TRUE(text == key);
    EXPECT_TRUE(key == SessionKey(text));
    EXPECT_FALSE(key == SessionKey());

    // The same bytes in standard base64 (ending in '=') are another spelling.
    const std::string bytes = base64_urlsafe_decode(text);
    ASSERT_EQ(32u, bytes.size());
    const std::string standard = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), 32);
    EXPECT_EQ('=', standard.back());
    EXPECT_TRUE(key != standard);

    std::string changed = text;
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    const std::string cases[] = {"", text.substr(0, 43), text + "~", changed, text.substr(0, 43) + "="};
    for (const std::string& other : cases) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(key == other);
        EXPECT_TRUE(other != key);
    }
}

TEST(SessionKey, ShortTextFillsWithZeros) {
    const SessionKey shortKey("AAAA");  // three zero bytes
    EXPECT_TRUE(shortKey == SessionKey(std::string()));
    EXPECT_EQ(SessionKey(std::string()).getKey(), std::string(43, 'A') + "~");
}

}  // namespace
}  // namespace telvo
