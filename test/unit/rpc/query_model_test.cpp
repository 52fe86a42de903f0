// The query definition file: what it accepts, what it refuses and with which messages.

#include <atomic>
#include <functional>
#include <thread>

#include "rpc_test_util.h"
#include "support/log_capture.h"
#include "unit/util/case_name.h"

namespace telvo {
namespace {

using test::param;
using test::parseModels;

std::string doc(const std::string& queries) { return "<utelvo_queries>" + queries + "</utelvo_queries>"; }
std::string query(const std::string& attributes, const std::string& request = "", const std::string& response = "") {
    return "<query " + attributes + "><request>" + request + "</request><response>" + response + "</response></query>";
}

TEST(FormattedErrorHandler, CollectsPrefixedLinesUntilReset) {
    FormattedErrorHandler handler;
    EXPECT_TRUE(handler.ok());
    handler.report("one");
    handler.report("two");
    EXPECT_FALSE(handler.ok());
    ASSERT_EQ(handler.lines_.size(), 2u);
    EXPECT_EQ(handler.lines_.front(), "Model parse error in document : one");
    handler.reset();
    EXPECT_TRUE(handler.ok());
}

TEST(ParameterType, TextsRoundTripAndUnknownValuesHaveAText) {
    const char* texts[] = {"uint8", "uint16", "uint32", "int8", "int16", "int32", "float", "double", "raw", "list"};
    for (int i = 0; i < 10; ++i) {
        parameter_type_t type = pt_list;
        ASSERT_TRUE(parseParameterType(type, texts[i]));
        EXPECT_EQ(type, static_cast<parameter_type_t>(i));
        EXPECT_EQ(parameterTypeToString(type), texts[i]);
    }
    parameter_type_t type = pt_int16;
    EXPECT_FALSE(parseParameterType(type, "UINT8"));
    EXPECT_FALSE(parseParameterType(type, ""));
    EXPECT_EQ(type, pt_int16);
    EXPECT_EQ(parameterTypeToString(static_cast<parameter_type_t>(10)), "unknown");
    EXPECT_EQ(parameterTypeToString(static_cast<parameter_type_t>(-1)), "unknown");

    parameter_representation_t representation = pr_plain;
    EXPECT_FALSE(parseParameterRepresentation(representation, "HEX"));
    EXPECT_EQ(representation, pr_plain);
    EXPECT_TRUE(parseParameterRepresentation(representation, "hex"));
    EXPECT_EQ(representation, pr_hex);
}

struct Accepted {
    const char* name;
    std::string xml;
    std::function<void(const QueryModelMap&)> check;
};

class AcceptedXml : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedXml, Parses) {
    int code = 0;
    FormattedErrorHandler handler;
    auto map = parseModels(GetParam().xml, code, &handler);
    ASSERT_TRUE(map) << GetParam().xml;
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(handler.ok());
    GetParam().check(*map);
}

void expectOneQuery(const QueryModelMap& map) {
    ASSERT_EQ(map.size(), 1u);
    const QueryModel& q = *map.at("get");
    EXPECT_EQ(q.id(), 7u);
    EXPECT_EQ(q.request().queryId(), 7u);
    ASSERT_EQ(q.request().parameters().size(), 1u);
    EXPECT_EQ(q.request().parameters()[0]->name(), "a");
    EXPECT_EQ(q.request().parameters()[0]->type(), pt_uint8);
}

const std::string plainGet = query("id=\"7\" name=\"get\"", param("a", "uint8"));

INSTANTIATE_TEST_SUITE_P(
    QueryFile, AcceptedXml,
    ::testing::Values(
        Accepted{"plain", doc(plainGet), expectOneQuery},
        Accepted{"declaration", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + doc(plainGet), expectOneQuery},
        Accepted{"declaration_and_comments",
                 "<?xml version=\"1.0\"?><!-- head --><utelvo_queries><!-- c -->" + plainGet +
                     "<other/></utelvo_queries><!-- tail -->",
                 expectOneQuery},
        Accepted{"root_holding_queries", "<device><junk/>" + doc(plainGet) + "</device>", expectOneQuery},
        Accepted{"whitespace_and_text", "<utelvo_queries>\n  text\n  " + plainGet + "\n</utelvo_queries>",
                 expectOneQuery},
        Accepted{"text_after_root", doc(plainGet) + "\ntrailing text after the list\n", expectOneQuery},
        Accepted{"id_forms",
                 doc(query("id=\"+7\" name=\"p\"") + query("id=\"007\" name=\"z\"") + query("id=\"-1\" name=\"m\"") +
                     query("id=\"4294967295\" name=\"x\"")),
                 [](const QueryModelMap& m) {
                     EXPECT_EQ(m.at("p")->id(), 7u);
                     EXPECT_EQ(m.at("z")->id(), 7u);
                     EXPECT_EQ(m.at("m")->id(), 4294967295u);
                     EXPECT_EQ(m.at("x")->id(), 4294967295u);
                 }},
        Accepted{"defaults_of_description_and_template", doc(query("id=\"1\" name=\"n\"")),
                 [](const QueryModelMap& m) {
                     EXPECT_EQ(m.at("n")->description(), "n");
                     EXPECT_EQ(m.at("n")->templateName(), "n.tpt");
                     EXPECT_FALSE(m.at("n")->response().jsonFormat());
                     EXPECT_TRUE(m.at("n")->request().parameters().empty());
                     EXPECT_TRUE(m.at("n")->response().parameters().empty());
                 }},
        Accepted{"description_template_format",
                 doc("<query id=\"1\" name=\"n\" description=\"D\" template=\"t.tpt\"><request/>"
                     "<response format=\"application/json\"/></query>"
                     "<query id=\"2\" name=\"caps\"><request/><response format=\"JSON\"/></query>"),
                 [](const QueryModelMap& m) {
                     EXPECT_EQ(m.at("n")->description(), "D");
                     EXPECT_EQ(m.at("n")->templateName(), "t.tpt");
                     EXPECT_TRUE(m.at("n")->response().jsonFormat());
                     EXPECT_FALSE(m.at("caps")->response().jsonFormat());
                 }},
        Accepted{"first_request_and_response_count",
                 doc("<query id=\"1\" name=\"n\"><x/><request>" + param("a", "int8") + "</request><request>" +
                     param("b", "int8") + "</request><response/><response>" + param("c", "int8") +
                     "</response></query>"),
                 [](const QueryModelMap& m) {
                     EXPECT_EQ(m.at("n")->request().parameters()[0]->name(), "a");
                     EXPECT_TRUE(m.at("n")->response().parameters().empty());
                 }},
        Accepted{"later_query_of_a_name_wins",
                 doc(query("id=\"1\" name=\"n\"") + "<skipped/>" + query("id=\"2\" name=\"n\"")),
                 [](const QueryModelMap& m) {
                     ASSERT_EQ(m.size(), 1u);
                     EXPECT_EQ(m.at("n")->id(), 2u);
                 }},
        Accepted{"parameter_attributes",
                 doc(query("id=\"1\" name=\"n\"",
                           param("h", "raw", " representation=\"hex\" default=\"0aff\"") +
                               param("i", "int32", " representation=\"hex\"") + "<!-- c --><junk/>" +
                               param("", "uint16") + param("i", "double"))),
                 [](const QueryModelMap& m) {
                     const auto& p = m.at("n")->request().parameters();
                     ASSERT_EQ(p.size(), 4u);
                     EXPECT_EQ(p[0]->representation(), pr_hex);
                     EXPECT_EQ(p[0]->defaultValue(), "0aff");
                     EXPECT_EQ(p[1]->representation(), pr_hex);
                     EXPECT_EQ(p[2]->name(), "");
                     EXPECT_EQ(p[3]->name(), "i");
                     EXPECT_EQ(p[3]->type(), pt_double);
                 }},
        Accepted{"nested_lists",
                 doc(query("id=\"1\" name=\"n\"", "",
                           "<list name=\"outer\">" + param("x", "uint8") + "<list name=\"inner\">" +
                               param("y", "raw") + "</list></list><list name=\"empty\"/>" + param("pl", "list"))),
                 [](const QueryModelMap& m) {
                     const auto& p = m.at("n")->response().parameters();
                     ASSERT_EQ(p.size(), 3u);
                     EXPECT_EQ(p[0]->type(), pt_list);
                     ASSERT_EQ(p[0]->elements()->parameters().size(), 2u);
                     EXPECT_EQ(p[0]->elements()->parameters()[1]->elements()->parameters()[0]->name(), "y");
                     EXPECT_TRUE(p[1]->elements()->parameters().empty());
                     // A list declared as a plain parameter has records without element parameters.
                     ASSERT_TRUE(p[2]->elements());
                     EXPECT_TRUE(p[2]->elements()->parameters().empty());
                 }}),
    test::caseName<Accepted>);

struct Rejected {
    const char* name;
    std::string xml;
    // Expected in the handler's first line; empty when the handler must stay silent.
    std::string message;
};

class RejectedXml : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedXml, FailsWithParseError) {
    int code = 0;
    FormattedErrorHandler handler;
    EXPECT_FALSE(parseModels(GetParam().xml, code, &handler));
    EXPECT_EQ(code, 2000023);
    if (GetParam().message.empty()) {
        EXPECT_TRUE(handler.ok()) << handler.lines_.front();
    } else {
        ASSERT_FALSE(handler.ok());
        EXPECT_EQ(handler.lines_.front(), "Model parse error in document : " + GetParam().message);
    }
}

std::string listNest(unsigned depth) {
    std::string open, close;
    for (unsigned i = 0; i < depth; ++i) {
        open += "<list name=\"l" + std::to_string(i) + "\">";
        close += "</list>";
    }
    return doc(query("id=\"1\" name=\"n\"", open + param("x", "uint8") + close));
}

INSTANTIATE_TEST_SUITE_P(
    QueryFile, RejectedXml,
    ::testing::Values(
        Rejected{"not_well_formed", "<utelvo_queries><query></utelvo_queries>",
                 "Mismatched close tag </utelvo_queries> under parent <query> on line 1."},
        Rejected{"comment_before_root", "<!-- c -->" + doc(plainGet),
                 "<utelvo_queries> cannot be a second root node after <!-- c --> on line 1."},
        Rejected{"comment_after_root", doc(plainGet) + "<!-- c -->",
                 "<!-- c --> cannot be a second root node after <utelvo_queries> on line 1."},
        Rejected{"text_then_second_root", doc(plainGet) + "\ntext before <utelvo_queries/>",
                 "<utelvo_queries> cannot be a second root node after <utelvo_queries> on line 2."},
        Rejected{"malformed_root_attribute", "<utelvo_queries a=\"1\" b/>",
                 "Missing value for attribute 'b' in element utelvo_queries on line 1."},
        Rejected{"malformed_nested_attribute", "<utelvo_queries><query id=\"1\" name/></utelvo_queries>",
                 "Missing value for attribute 'name' in element query on line 1."},
        Rejected{"stray_close_tag", "<utelvo_queries/></x>",
                 "Mismatched close tag </x> under parent <document> on line 1."},
        Rejected{"text_before_root", " " + doc(plainGet), "XML does not start with '<' (saw ' ')."},
        Rejected{"empty_text", "", ""},
        Rejected{"no_query", "<utelvo_queries><other/></utelvo_queries>", ""},
        Rejected{"queries_nested_too_deep", "<a><b>" + doc(plainGet) + "</b></a>", ""},
        Rejected{"wrong_root", "<queries>" + plainGet + "</queries>", ""},
        Rejected{"id_missing", doc(query("name=\"n\"")), ""},
        Rejected{"id_too_large", doc(query("id=\"4294967296\" name=\"n\"")), ""},
        Rejected{"id_hex", doc(query("id=\"0x10\" name=\"n\"")), ""},
        Rejected{"id_letters", doc(query("id=\"7a\" name=\"n\"")), ""},
        Rejected{"id_space", doc(query("id=\" 7\" name=\"n\"")), ""},
        Rejected{"id_empty", doc(query("id=\"\" name=\"n\"")), ""},
        Rejected{"id_sign_only", doc(query("id=\"-\" name=\"n\"")), ""},
        Rejected{"name_missing", doc(query("id=\"1\"")), ""},
        Rejected{"no_request", doc("<query id=\"1\" name=\"n\"><response/></query>"), ""},
        Rejected{"no_response", doc("<query id=\"1\" name=\"n\"><request/></query>"), ""},
        Rejected{"one_bad_query_fails_all", doc(plainGet + query("id=\"x\" name=\"n\"")), ""},
        Rejected{"parameter_without_name", doc(query("id=\"1\" name=\"n\"", "<parameter type=\"uint8\"/>")), ""},
        Rejected{"parameter_without_type", doc(query("id=\"1\" name=\"n\"", "<parameter name=\"a\"/>")), ""},
        Rejected{"parameter_empty_type", doc(query("id=\"1\" name=\"n\"", param("a", ""))), ""},
        Rejected{"parameter_type_in_capitals", doc(query("id=\"1\" name=\"n\"", param("a", "UINT8"))), ""},
        Rejected{"parameter_unknown_type", doc(query("id=\"1\" name=\"n\"", param("a", "int64"))), ""},
        Rejected{"representation_in_capitals",
                 doc(query("id=\"1\" name=\"n\"", param("a", "raw", " representation=\"HEX\""))), ""},
        Rejected{"list_without_name", doc(query("id=\"1\" name=\"n\"", "", "<list/>")), ""},
        Rejected{"bad_parameter_inside_list",
                 doc(query("id=\"1\" name=\"n\"", "", "<list name=\"l\">" + param("a", "bad") + "</list>")), ""},
        Rejected{"lists_nested_too_deep", listNest(kMaxListDepth + 1),
                 "List 'l32' is nested deeper than 32 levels"}),
    test::caseName<Rejected>);

TEST(QueryFile, ListsNestUpToTheLimit) {
    int code = 0;
    auto map = parseModels(listNest(kMaxListDepth), code);
    ASSERT_TRUE(map);
    const ParameterModel* p = map->at("n")->request().parameters()[0].get();
    unsigned depth = 0;
    while (p->type() == pt_list) {
        ++depth;
        p = p->elements()->parameters()[0].get();
    }
    EXPECT_EQ(depth, kMaxListDepth);
}

TEST(QueryFile, DeeplyNestedElementsAreRefusedWithoutExhaustingTheStack) {
    std::string open, close;
    for (int i = 0; i < 100000; ++i) {
        open += "<list name=\"l\">";
        close += "</list>";
    }
    int code = 0;
    FormattedErrorHandler handler;
    EXPECT_FALSE(parseModels(doc(query("id=\"1\" name=\"n\"", open + close)), code, &handler));
    EXPECT_EQ(code, 2000023);
    EXPECT_FALSE(handler.ok());
}

TEST(QueryFile, RejectionsAreLoggedWithTheirReason) {
    test::ScopedCapture capture;
    int code = 0;
    parseModels(doc(query("id=\"7a\" name=\"n\"")), code);
    EXPECT_TRUE(capture->contains("Bad query id ('7a') in model input: "));
    parseModels(doc(query("id=\"1\" name=\"n\"", "<parameter name=\"a\"/>")), code);
    EXPECT_TRUE(capture->contains("mo parameter type"));
    parseModels(doc(query("id=\"1\" name=\"n\"", param("a", ""))), code);
    EXPECT_TRUE(capture->contains("Invalid parameter type (empty)"));
    parseModels(doc(query("id=\"1\" name=\"n\"", "<parameter type=\"int8\"/>")), code);
    EXPECT_TRUE(capture->contains("Invalid parameter name (empty)"));
}

TEST(QueryFile, FindAllParsesAgainOnEveryCall) {
    FormattedErrorHandler handler;
    QueryModelFactory factory(&handler, doc(plainGet));
    int code = 0;
    auto first = factory.findAll(code);
    auto second = factory.findAll(code);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->at("get"), second->at("get"));
}

TEST(QueryFile, ModelsOutliveTheirMapAndFactory) {
    std::shared_ptr<QueryModel> model;
    {
        int code = 0;
        model = parseModels(doc(plainGet), code)->at("get");
    }
    ASSERT_EQ(model->request().owner(), model.get());
    EXPECT_EQ(model->request().parameters()[0]->name(), "a");
}

// Parses on several threads at once: each handler receives the messages of its own document and
// nothing else.
TEST(QueryFile, HandlersOnSeveralThreadsSeeOnlyTheirOwnMessages) {
    std::atomic<int> wrong{0};
    auto worker = [&](int index) {
        for (int round = 0; round < 200; ++round) {
            FormattedErrorHandler handler;
            const bool bad = (round + index) % 2 == 0;
            const std::string tag = "t" + std::to_string(index);
            // Long enough that the parses on the threads overlap; the error comes at the end.
            const std::string body = std::string(200, ' ') + "<pad/><!-- padding -->";
            std::string padding;
            for (int i = 0; i < 100; ++i) padding += body;
            const std::string xml = bad ? "<" + tag + ">" + padding + "</x>" : doc(padding + plainGet);
            int code = 0;
            const bool parsed = static_cast<bool>(QueryModelFactory(&handler, xml).findAll(code));
            if (parsed == bad) ++wrong;
            if (bad && (handler.lines_.size() != 1 || handler.lines_.front().find("<" + tag + ">") == std::string::npos)) {
                ++wrong;
            }
            if (!bad && !handler.ok()) ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i);
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace telvo
