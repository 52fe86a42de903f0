#pragma once

// The page engine's view of one URL request: the URL, the merged request parameters, the
// session, the magic session, the answer with its MIME type, error pages and redirects, and
// the skin (templates and images) the page is rendered from.
//
//   MagicContext ctx(url, answer, receiver, session, false);
//   ctx.params().set("_url", target, false);
//   ctx.renderPluginTemplate("redirect.tpt");
//   std::string mime; ctx.getMimeType(mime);   // answer is in `answer`
//
// The skin of a request is named by the URL's scheme; a scheme that is no plain name
// (letters, digits, '-' and '.', starting with a letter) gets the default skin "telvo", which
// is also the fallback for every file a skin lacks.

#include <memory>
#include <string>

#include "app/client/impl/magic/magic_parameters.h"

class DataChunk;
class PostDataReceiverInterface;

namespace Json {
class Value;
}

namespace telvo {

class SessionInterface;
class MagicContextImpl;

class MagicContext {
public:
    static constexpr const char* kDefaultSkin = "telvo";
    static constexpr const char* kJsonMimeType = "application/json; charset=utf-8";

    MagicContext(const std::string& url, std::shared_ptr<DataChunk>& answer, PostDataReceiverInterface* receiver,
                 std::shared_ptr<SessionInterface> session, bool hostedPlugin);
    virtual ~MagicContext();
    MagicContext(const MagicContext&) = delete;
    MagicContext& operator=(const MagicContext&) = delete;

    // ---- answers ----
    virtual bool writeDocument(const std::string& document, const std::string& mimeType);
    void writeBuffer(std::shared_ptr<DataChunk> chunk, const std::string& mimeType);
    void setMimeType(const std::string& mimeType);
    bool getMimeType(std::string& out);
    // The error page (or JSON error document, or for NOT_LOGGED_IN the login redirect) as answer.
    virtual void handleError(int code, const std::string& detail, const std::string& email,
                             const std::string& previousUrl);
    // For commands that answer JSONP, called before anything else: from then on every error of the
    // request (a missing parameter, a refused state change, a refused value) is answered as the
    // JSON error document wrapped in the request's checked callback (writeJsonp), not as a page.
    void answerErrorsAsJsonp();
    // The JSON error document for the code, written nowhere.
    void handleErrorJson(int code, const std::string& detail, const std::string& email,
                         const std::string& previousUrl, Json::Value& out);
    static void renderJSONErrorValue(int code, const std::string& header, const std::string& body,
                                     const std::string& detail, Json::Value& out);
    // Renders "redirect.tpt", which sends the user to `url`.
    virtual void redirect(const std::string& url);
    // The file dir/relativePath with the MIME type of its extension as answer.
    virtual bool readMimeObjectToContext(const std::string& dir, const std::string& relativePath);
    virtual MagicParameters& params();

    // ---- the request ----
    PostDataReceiverInterface* getPostDataReceiver();
    std::shared_ptr<SessionInterface> telvoSession();
    // The URL; with a magic session, its query replaced by "?_session_id=<id>".
    std::string getUrl();
    void setUrl(const std::string& url);
    bool startOrJoinSession();
    bool getSessionId(std::string& out);
    std::string getSessionPropagationString(const MagicSimpleMap* extra);
    std::string magicPrefix();
    static std::string magicPrefix(const std::string& url);
    // The skin this request is rendered with (its scheme when that is a usable skin name).
    std::string skin();
    static std::string skinForUrl(const std::string& url);
    static bool isValidSkinName(const std::string& name);
    static bool isValidUserPath(const std::string& path);
    // Self pages and pages of this library's own device URLs: targets a login may return to.
    bool isAllowedReturnUrl(const std::string& url);

    // ---- JSONP answers and state-changing pages ----
    // Every JSONP answer leaves with this type, so that no browser runs it as a page.
    static constexpr const char* kJsonpMimeType = "application/json";
    // A callback a JSONP answer may name: a dotted path of script identifiers
    // ([A-Za-z_$][A-Za-z0-9_$.]*), at most 128 characters.
    static bool isValidJsonpCallback(const std::string& name);
    // The request's "callback" when it is valid, else the empty text (logged). The parameter is
    // replaced by the result, so a template rendering a JSONP answer only ever sees a checked name.
    std::string jsonpCallback();
    // The answer "<callback>(<objectLiteral>)", or "(<objectLiteral>)" without a valid callback.
    void writeJsonp(const std::string& objectLiteral);
    // A template whose text is a JSONP answer, rendered with the checked callback.
    void renderJsonpTemplate(const std::string& name);
    // `text` as a JSON string literal, quotes included; also escapes < > & and the two script line
    // separators, so the literal stays inert wherever a browser puts it.
    static std::string jsonString(const std::string& text);

    // The token the library's own forms post back as "_form_token" (every page has it as the
    // symbol of that name): derived from the session's key, so it belongs to this telvo session
    // and is stored nowhere. Empty without a session or key.
    std::string formToken();
    // Whether this request may change what the library stores (home page, language, history,
    // login state...). It must carry the session's own key as "session_key", or be a POST of one
    // of the library's own forms, which carry the session's form token. A page of another origin
    // shown in the same web view can do neither: a plain GET it makes (an image, a script, a
    // link) is refused, and so is a post without the token of this session.
    bool mayChangeState();
    // The answer to a refused state change: the error page of an invalid session key (2000060).
    void refuseStateChange();

    // ---- skins ----
    void renderPluginTemplate(const std::string& name);
    bool readTemplateFile(const std::string& name, std::string& out);
    bool getBasestation(std::string& out);
    bool readPluginImageFileToContext(const std::string& name);
    bool prepareSkinFile(const std::string& skin, const std::string& file, std::string& out);
    bool findSkinRoot(const std::string& skin, const std::string& file, std::string& root);
    bool installPluginBundle(const std::string& skin);

    static bool getSkinBundleSourceDir(const std::string& skin, std::string& out);
    static bool getDefaultHtmlDdAsFileUrl(const std::string& url, std::string& out);
    static bool qualifySkinFileName(const std::string& skin, const std::string& fileName, std::string& out);
    static bool qualifySkinFileName(const std::string& skin, const std::string& fileName, std::string& out,
                                    std::string& skinDirOut);

private:
    std::unique_ptr<MagicContextImpl> impl_;
};

}  // namespace telvo
