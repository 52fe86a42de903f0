// The HTTP error document a tunnel client that speaks HTTP receives: the skin's error page, or
// for NOT_LOGGED_IN the redirect to the login form, inside a complete HTTP response.

#include <string>

#include "app/client/impl/proxy/http_error_document_factory.h"
#include "app/client/impl/proxy/tunnel_events.h"
#include "base/event.h"
#include "pages_fixture.h"

namespace {

namespace tunnel_event = telvo::tunnel_event;

class TunnelErrorDocument : public pagestest::PagesFixture {
protected:
    // The body of the response, after checking that the head announces exactly its length.
    static std::string bodyOf(const std::string& response) {
        const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
        EXPECT_EQ(0u, response.find(head));
        const size_t end = response.find("\r\n\r\n");
        EXPECT_NE(std::string::npos, end);
        if (end == std::string::npos) return "";
        EXPECT_EQ(std::stoul(response.substr(head.size())), response.size() - end - 4);
        EXPECT_NE(std::string::npos, response.find("Content-Type: text/html\r\n"));
        return response.substr(end + 4);
    }
};

TEST_F(TunnelErrorDocument, AFailedTunnelAnswersWithTheSkinsErrorPage) {
    const std::string body =
        bodyOf(HttpErrorDocumentFactory::createHttpErrorResponse(tunnel_event::TUNNEL_COULD_NOT_START, "", ""));
    std::string header, text;
    telvo::detailedMessage(tunnel_event::TUNNEL_COULD_NOT_START, header, text, "", "", "(undefined)");
    // The skin's page: its head and foot around the code's header and text.
    EXPECT_EQ(0u, body.find("<!DOCTYPE html>")) << body;
    EXPECT_NE(std::string::npos, body.find("<h1>" + header + "</h1>")) << body;
    EXPECT_NE(std::string::npos, body.find("<div class=\"error\" role=\"alert\">")) << body;
    EXPECT_NE(std::string::npos, body.find("<footer>Telvo ")) << body;
    EXPECT_EQ(body, HttpErrorDocumentFactory::createHtmlErrorResponse(tunnel_event::TUNNEL_COULD_NOT_START, "", ""));
}

TEST_F(TunnelErrorDocument, TheUsersOwnErrorTemplateIsTheOneRendered) {
    fetch("telvo://self/show_template?name=page_foot.tpt");  // installs the skin
    telvo::test::writeText(home_ + "/skins/telvo/templates/error.tpt", "own page: @html(${_error_header})");
    std::string header, text;
    telvo::detailedMessage(tunnel_event::PORT_ALREADY_IN_USE, header, text, "", "", "(undefined)");
    EXPECT_EQ("own page: " + header,
              bodyOf(HttpErrorDocumentFactory::createHttpErrorResponse(tunnel_event::PORT_ALREADY_IN_USE, "", "")));
}

TEST_F(TunnelErrorDocument, NotLoggedInAnswersWithTheRedirectToTheLoginForm) {
    const std::string body =
        bodyOf(HttpErrorDocumentFactory::createHttpErrorResponse(telvo::Event::NOT_LOGGED_IN, "", ""));
    EXPECT_NE(std::string::npos, body.find("http-equiv=\"refresh\" content=\"0; url=telvo://self/login/form\"")) << body;
    EXPECT_EQ(std::string::npos, body.find("role=\"alert\"")) << body;
}

}  // namespace
