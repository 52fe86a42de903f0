#pragma once

// The user's home page: "/show_home_page" sends the browser there (or to the discovery page when
// none is chosen), "/set_home_page?url=<url>" stores it in "<user data dir>/homepage.txt" (the
// skin's "homepage.txt" is the default), "/read_homepage_jsonp" reports it to script code.

#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class ShowHomePageCommand : public MagicCommand {
public:
    ShowHomePageCommand();
    bool execute(MagicContext& ctx) override;

    // "<user data dir>/homepage.txt" in `path`; whether anything exists there. False, path
    // untouched, without a user data directory.
    static bool findHomePageFile(MagicContext& ctx, std::string& path);
    // The stored home page (else the skin's default), given the request's scheme; false when
    // there is none.
    static bool readUrlFromFile(MagicContext& ctx, std::string& url);
    // Replaces the URL's scheme by the request's (a bare host gains it).
    static bool addPrefix(MagicContext& ctx, std::string& url);
    // Whether the request's "session_key" may be appended to the target: a page of this library,
    // or a device page whose installed driver demands the key.
    static bool sessionKeyIsUsedAt(MagicContext& ctx, const std::string& target);
};

class SetHomePageCommand : public MagicCommand {
public:
    SetHomePageCommand();
    bool execute(MagicContext& ctx) override;
    // What may be stored: at most 2048 bytes, no control characters, no backslash.
    static bool isStorableUrl(const std::string& url);
};

class ReadHomePageJson : public MagicCommand {
public:
    ReadHomePageJson();
    bool execute(MagicContext& ctx) override;
};

}  // namespace telvo
