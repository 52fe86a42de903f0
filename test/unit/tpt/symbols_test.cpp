// Values and the symbol table: name syntax for reading and writing, shared elements, absent
// positions, built-in symbols and the misuse exceptions.

#include <gtest/gtest.h>

#include "tpt/symbols.h"
#include "tpt/symbols_impl.h"
#include "tpt/tptexception.h"

namespace {

using TPT::Object;
using TPT::Symbols;

// Symbols::get returns true on failure, as set, push and unset do. The starting value "unchanged"
// separates a get that leaves its output alone, as for an absent position, from one that clears
// it, as for an unknown name.
std::string text(const Symbols& s, const std::string& name, bool* failed = nullptr) {
    std::string v = "unchanged";
    bool f = s.get(name, v);
    if (failed) *failed = f;
    return v;
}

TEST(Symbols, ReadingNames) {
    Symbols s(false);
    s.set("user.name", "Ann");
    bool failed = true;
    EXPECT_EQ(text(s, "${user.name}", &failed), "Ann");
    EXPECT_FALSE(failed);
    EXPECT_EQ(text(s, "user.name", &failed), "Ann");
    EXPECT_FALSE(failed);

    s.set("h", std::map<std::string, std::string>{{"key", "v"}});
    // Brackets do not reach hash keys, so this fails and clears the output although h.key exists.
    EXPECT_EQ(text(s, "h[key]", &failed), "");
    EXPECT_TRUE(failed);
    EXPECT_EQ(text(s, "h.key"), "v");

    EXPECT_EQ(text(s, "nosuch", &failed), "");
    EXPECT_TRUE(failed);
    std::string out;
    EXPECT_TRUE(s.get("$", out));  // too short to be a reference
}

TEST(Symbols, AbsentPositions) {
    Symbols s(false);
    // Writing index 2 first makes three positions; 0 and 1 exist but hold no value, so they count
    // as neither scalar nor empty.
    EXPECT_FALSE(s.set("list[2]", "c"));
    EXPECT_EQ(s.size("list"), 3);
    bool failed = false;
    EXPECT_EQ(text(s, "list[0]", &failed), "unchanged");
    EXPECT_TRUE(failed);
    EXPECT_TRUE(s.exists("list[0]"));
    EXPECT_FALSE(s.isscalar("list[0]"));
    EXPECT_FALSE(s.empty("list[0]"));
    EXPECT_FALSE(s.exists("list[0].b"));
    EXPECT_FALSE(s.exists("list[1][0]"));
    std::vector<std::string> all;
    EXPECT_FALSE(s.get("list", all));
    // Reading into a vector skips positions without a value, so the result can be shorter than
    // size() says.
    EXPECT_EQ(all, std::vector<std::string>{"c"});
    // Comparing addresses shows that an absent position and an unknown name resolve to one and the
    // same object, not to objects of their own.
    EXPECT_EQ(&s.impl().getobject("list[0]", s.impl().root()), &s.impl().getobject("nosuch", s.impl().root()));
}

TEST(Symbols, WritingIndexes) {
    Symbols s(false);
    EXPECT_FALSE(s.set("a[65535]", "x"));
    EXPECT_TRUE(s.set("b[65536]", "x"));
    // An empty index counts as 0.
    EXPECT_FALSE(s.set("c[]", "first"));
    EXPECT_EQ(text(s, "c[0]"), "first");
    EXPECT_FALSE(s.set("d[0].x", "1"));
    EXPECT_FALSE(s.set("d[0].y", "2"));
    EXPECT_FALSE(s.exists("d[0].x"));  // writing through an index starts the element afresh
    EXPECT_EQ(text(s, "d[0].y"), "2");
    EXPECT_FALSE(s.set("m[1][0]", "z"));
    EXPECT_EQ(text(s, "m[1][0]"), "z");
    // A bracket that is never closed makes the name invalid.
    EXPECT_TRUE(s.set("unbalanced[1", "z"));
}

TEST(Symbols, DotsThroughScalars) {
    Symbols s(false);
    s.set("a", "text");
    // A scalar parent refuses a direct child, yet the longer path below succeeds and turns a into
    // a hash, so its text is gone.
    EXPECT_TRUE(s.set("a.b", "x"));
    EXPECT_FALSE(s.set("a.b.c", "x"));
    EXPECT_TRUE(s.ishash("a"));
    EXPECT_EQ(text(s, "a.b.c"), "x");
    // A single dot is an ordinary name, the one @foreach uses when given none.
    EXPECT_FALSE(s.set(".", "dot"));
    EXPECT_EQ(text(s, "."), "dot");
}

TEST(Symbols, EmptyUnsetAndKinds) {
    Symbols s(false);
    // An unknown name is not empty; after unset it exists as an empty scalar.
    EXPECT_FALSE(s.empty("x"));
    EXPECT_FALSE(s.unset("x"));
    EXPECT_TRUE(s.exists("x"));
    EXPECT_TRUE(s.empty("x"));
    EXPECT_EQ(text(s, "x"), "");

    s.set("n", Object(Object::obj_none));
    EXPECT_EQ(text(s, "n"), "[ERROR]");
    EXPECT_TRUE(s.empty("n"));
    s.set("arr", std::vector<std::string>{"1"});
    s.set("h", std::map<std::string, std::string>{{"k", "v"}});
    EXPECT_EQ(text(s, "arr"), "[ARRAY]");
    EXPECT_EQ(text(s, "h"), "[HASH]");
    std::vector<std::string> list;
    EXPECT_FALSE(s.get("h", list));
    EXPECT_EQ(list, std::vector<std::string>{"[HASH]"});
    EXPECT_EQ(s.size("h"), 0);
    EXPECT_EQ(s.size("x"), 0);
    s.set("t", Object(TPT::TokenType(TPT::token_id, "x")));
    bool failed = false;
    EXPECT_EQ(text(s, "t", &failed), "");
    EXPECT_TRUE(failed);
    // A token cannot be read as a list either, and the failed call clears what the earlier read
    // left there.
    EXPECT_TRUE(s.get("t", list));
    EXPECT_TRUE(list.empty());
}

// Pushing onto a scalar discards its text instead of keeping it as the first element.
TEST(Symbols, PushReplacesScalar) {
    Symbols s(false);
    s.set("v", "abc");
    EXPECT_FALSE(s.push("v", "d"));
    std::vector<std::string> list;
    s.get("v", list);
    EXPECT_EQ(list, std::vector<std::string>{"d"});
    s.set("n", 42);
    EXPECT_EQ(text(s, "n"), "42");
}

TEST(Symbols, Builtins) {
    Symbols s(true);
    EXPECT_EQ(text(s, "VERSION"), "1.31");
    EXPECT_EQ(text(s, "template_version"), "1.31");
    EXPECT_EQ(text(s, "template_fullname"), text(s, "PML"));
    const std::string tail = " Template Processor Version 1.31";
    std::string full = text(s, "template_fullname");
    // Must be fatal: with a shorter text the unsigned subtraction below would wrap and substr
    // would throw.
    ASSERT_GT(full.size(), tail.size());
    EXPECT_EQ(full.substr(full.size() - tail.size()), tail);
    EXPECT_EQ(full.substr(0, full.size() - tail.size()), text(s, "template_library"));
    EXPECT_FALSE(Symbols(false).exists("VERSION"));
}

// Setting an existing name writes into the shared object, so every copy sees it; a new name enters
// only the table it was set on.
TEST(Symbols, CopiesShareTopLevelObjects) {
    Symbols a(false);
    a.set("x", "1");
    Symbols b(a);
    b.set("x", "2");
    b.set("y", "new");
    EXPECT_EQ(text(a, "x"), "2");
    EXPECT_FALSE(a.exists("y"));

    Symbols c(false);
    c.copy(a);
    c.set("x", "3");
    EXPECT_EQ(text(a, "x"), "3");
    Symbols d(false);
    d = a;
    EXPECT_EQ(text(d, "x"), "3");
}

// A copy has its own array but shares the elements in it: changing an element shows in both,
// removing one does not.
TEST(Object, CopiesShareElements) {
    Object a(std::vector<std::string>{"1", "2"});
    Object b(a);
    b.array()[0]->scalar() = "changed";
    EXPECT_EQ(a.array()[0]->scalar(), "changed");
    b.array().pop_back();
    EXPECT_EQ(a.array().size(), 2u);

    Object self("v");
    Object& alias = self;
    self = alias;
    EXPECT_EQ(self.scalar(), "v");

    // Assigning an element of an object to the object itself.
    Object outer(Object::obj_array);
    outer[0u] = "inner";
    // The source lives inside the array being replaced, so assignment must not free that array
    // before it has taken the value.
    outer = *outer.array()[0];
    EXPECT_EQ(outer.scalar(), "inner");
}

TEST(Object, IndexingAndConversion) {
    Object o("text");
    // Indexing converts the object as needed: a number turns the text into an array of three
    // positions, and a text key later turns that array into a hash.
    o[2] = "c";
    ASSERT_TRUE(o.isarray());
    EXPECT_EQ(o.array().size(), 3u);
    EXPECT_EQ(o.array()[0]->gettype(), Object::obj_none);
    o["k"] = "v";
    EXPECT_TRUE(o.ishash());
    EXPECT_TRUE(o.exists("k"));
    EXPECT_FALSE(Object("s").exists("k"));
    EXPECT_THROW(Object("s").token(), TPT::tptexception);
    EXPECT_THROW(Object(static_cast<Object::obj_types>(5)), TPT::tptexception);
    // The check above already proves that token() throws; this one reads the message, and would
    // pass silently if nothing were thrown.
    try {
        Object x("s");
        x.token();
    } catch (const TPT::tptexception& e) {
        EXPECT_STREQ(e.what(), "Object is not a token");
    }
    EXPECT_THROW(Symbols(false).impl().copy(Object("x")), TPT::tptexception);
}

TEST(Object, DeepNestingIsReleasedWithoutRecursion) {
    auto top = std::make_shared<Object>(Object::obj_array);
    Object* cur = top.get();
    for (int i = 0; i < 1000000; ++i) {
        auto next = std::make_shared<Object>(Object::obj_array);
        // The parent's array now owns next, so the raw pointer cur stays valid when the local
        // shared_ptr ends.
        cur->array().push_back(next);
        cur = next.get();
    }
    top.reset();  // would overflow the stack if each level destroyed the next recursively
    SUCCEED();
}

TEST(SymbolsImpl, Helpers) {
    // The second argument is the position of the opening bracket; nested pairs are skipped, so the
    // match is at 6, not 5. Zero means no match.
    EXPECT_EQ(TPT::Symbols_Impl::findclosebracket("a[b[c]]d", 1), 6u);
    EXPECT_EQ(TPT::Symbols_Impl::findclosebracket("a[b", 1), 0u);
    EXPECT_TRUE(TPT::Symbols_Impl::istextnumber(""));
    EXPECT_TRUE(TPT::Symbols_Impl::istextnumber("0123"));
    EXPECT_FALSE(TPT::Symbols_Impl::istextnumber("1a"));
    Symbols s(false);
    s.set("i", "2");
    EXPECT_EQ(s.impl().getarrayindex(""), 0);
    EXPECT_EQ(s.impl().getarrayindex("17"), 17);
    // The index is evaluated as an expression after rendering: 2+1 is 3. An unknown name such as x
    // counts as 0.
    EXPECT_EQ(s.impl().getarrayindex("${i}+1"), 3);
    EXPECT_EQ(s.impl().getarrayindex("x"), 0);
}

TEST(Symbols, NameThatRendersToItselfDoesNotResolve) {
    Symbols s(false);
    // The value contains its own reference, so substituting it in a${v} gives aa${v}, which still
    // holds one. The lookup must end and report the name as missing.
    s.set("v", "a${v}");
    EXPECT_FALSE(s.exists("a${v}"));
}

}  // namespace
