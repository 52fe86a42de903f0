#pragma once

// What an application's web view does with telvo:// URLs, for a browser that cannot load them: an
// HTTP server on loopback that answers every request with telvoFetchUrl (GET) or
// telvoSubmitPostData (POST) on one session, as a web view's scheme handler would.
//
// telvo://<host>/<path>  <->  http://<host>.localhost:<port>/<path>
//
// Each telvo host keeps an origin of its own, as in a web view, and a link relative to a page
// stays on the page's host. The library's answers name telvo:// URLs; the front rewrites them on
// the way out and back on the way in (in the query and the form body, plain and percent-encoded),
// so the pages' own links, forms and redirects work through it.

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "telvo_client_api.h"

namespace pagestest {

class SchemeFront {
public:
    struct Served {
        std::string method;
        std::string url;  // the telvo:// URL asked of the library
        int status;       // the library's status
        std::string mime;
    };

    explicit SchemeFront(telvo_opaque_handle* session);
    ~SchemeFront();
    SchemeFront(const SchemeFront&) = delete;
    SchemeFront& operator=(const SchemeFront&) = delete;

    unsigned short port() const { return port_; }
    // telvo://h/p -> http://h.localhost:<port>/p, and back; other texts unchanged.
    std::string toHttp(const std::string& text) const;
    std::string toTelvo(const std::string& text) const;
    std::vector<Served> served() const;

private:
    void acceptLoop();
    void serve(int fd);

    telvo_opaque_handle* session_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    unsigned short port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<Served> served_;
    // The patterns of toTelvo, compiled once: the serving threads compiling their own at the same
    // moment raced in the standard library's lazily filled character tables.
    mutable std::once_flag patternsMade_;
    mutable std::regex plain_;
    mutable std::regex encoded_;
};

}  // namespace pagestest
