#pragma once

// The user's language preference, "<user data dir>/language.txt": "/set_lang?lang=<tag>" (a page)
// and "/set_lang_jsonp?lang=<tag>&callback=<name>" (JSONP) store a language tag, or remove the
// preference with "system", and announce a new tag on "topicLangChanged". Both change stored
// state and so need the session key (or a form of the library).

#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class SetLanguageCommand : public MagicCommand {
public:
    SetLanguageCommand();
    bool execute(MagicContext& ctx) override;

    enum class Stored { done, refused, noDataDir };
    // The store step shared by both pages; `refused` has answered the request already.
    static Stored store(MagicContext& ctx);
    // A language tag in the shape of BCP 47: a primary subtag of 2 to 8 letters, then subtags of
    // 1 to 8 letters or digits joined by '-'; at most 64 characters.
    static bool isValidLanguageTag(const std::string& tag);
};

class SetLangJsonCommand : public MagicCommand {
public:
    SetLangJsonCommand();
    bool execute(MagicContext& ctx) override;
};

}  // namespace telvo
