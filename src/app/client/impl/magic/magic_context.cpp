/*
 * Collects what one page request carries and turns the outcome into its answer. The constructor
 * merges the query, the post data and a saved magic session into one parameter map, which later
 * also carries values to the templates: errors and redirects store their texts there and then
 * render a template. Documents, buffers and files go straight into the caller's answer pointer,
 * with the MIME type kept beside it. Methods that take the lock call one another while holding it,
 * so it has to be recursive.
 */
#include "app/client/impl/magic/magic_context.h"

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/client/impl/http_post/post_data_receiver_helper.h"
#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/magic/mime_types.h"
#include "app/client/impl/request_handler/post_data_receiver_interface.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/tpt/tpt_template.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"
#include "util/data_chunk.h"
#include "util/http_utils.h"
#include "util/url_redact.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

// The state behind MagicContext. The members are public because the file-local helpers and the
// methods of the owner work on them directly.
class MagicContextImpl {
public:
    MagicContextImpl(MagicContext& owner, const std::string& url, std::shared_ptr<DataChunk>& answer,
                     PostDataReceiverInterface* receiver, std::shared_ptr<SessionInterface> session)
        : url(url), answer(answer), receiver(receiver), session(std::move(session)), owner(owner) {}

    std::string url;
    // A reference to the caller's pointer: assigning here changes what the caller sees, so the
    // caller's variable must outlive the context.
    std::shared_ptr<DataChunk>& answer;
    PostDataReceiverInterface* receiver;
    MagicParameters parameters;
    std::string mimeType;
    // Tells "no type yet" apart from a type that is an empty text. getMimeType() reports a type
    // only while this is true.
    bool mimeTypeSet = false;
    std::shared_ptr<SessionInterface> session;
    MagicContext& owner;
    // Empty means that the request has no magic session. Only an id the store confirmed or has
    // just created gets in here.
    std::string sessionId;
    bool jsonpErrors = false;
    // handleError(), for example, holds this while writeDocument() and then setMimeType() take it
    // again; a plain mutex would deadlock there.
    std::recursive_mutex lock;
};

namespace {

constexpr int kFileNotFound = 2000039;
constexpr int kUnsupportedObjectType = 2000044;

std::string configuredPrefix() {
    const Configuration& config = *Configuration::instance;
    return config.urlScheme(false) + "://" + config.magicHostName(false);
}

std::string prefixOf(const std::string& url, bool hosted) {
    std::string scheme;
    std::string host;
    uint16_t port = 0;
    if (!HttpUtils::splitUrl(url, &scheme, &host, &port, nullptr, nullptr, nullptr, 0)) return configuredPrefix();
    if (hosted) return scheme + "://" + host + ":" + std::to_string(port) + "/telvo/hosted_plugin";
    return scheme + "://" + Configuration::instance->magicHostName(false);
}

}  // namespace

MagicContext::MagicContext(const std::string& url, std::shared_ptr<DataChunk>& answer,
                           PostDataReceiverInterface* receiver, std::shared_ptr<SessionInterface> session,
                           bool hostedPlugin)
    : impl_(std::make_unique<MagicContextImpl>(*this, url, answer, receiver, std::move(session))) {
    MagicSimpleMap& simple = impl_->parameters.getSimpleParameters();
    const size_t question = url.find('?');
    if (question != std::string::npos) HttpUtils::parseQueryString(url.substr(question + 1), simple, true);
    if (receiver != nullptr && receiver->isPostRequestWithData()) {
        PostDataReceiverHelper helper(receiver);
        // A failed read does not end the request; it goes on with the parameters gathered so far.
        if (helper.receiveAndParsePostData(simple) != 0) {
            TLOG_WARN << "Could not read post data";
        }
    }
    // magicPrefix() looks for this parameter to choose the hosted form of the prefix.
    if (hostedPlugin) impl_->parameters.set("_hosted_plugin", "1", false);
    std::string requested;
    // Runs after both sources are parsed, because the id may arrive in the query or in a posted
    // form.
    if (impl_->parameters.get("_session_id", requested)) {
        MagicSessionStore* store = MagicSessionStore::instance();
        // Only an id of this request's own telvo session is joined.
        std::shared_ptr<const MagicSimpleMap> saved = store->getSessionData(requested, impl_->session);
        if (saved) {
            impl_->sessionId = requested;
            impl_->parameters.merge(saved);
        } else {
            // An id this store did not hand out to this telvo session (or one that expired) is
            // never adopted: the request goes on without a magic session, and a form page starts
            // a fresh one.
            impl_->parameters.remove("_session_id");
            TLOG_DEBUG << "Unknown magic session id dropped";
        }
    }
}

MagicContext::~MagicContext() = default;

MagicParameters& MagicContext::params() { return impl_->parameters; }

PostDataReceiverInterface* MagicContext::getPostDataReceiver() { return impl_->receiver; }

std::shared_ptr<SessionInterface> MagicContext::telvoSession() { return impl_->session; }

std::string MagicContext::getUrl() {
    std::lock_guard<std::recursive_mutex> lock(impl_->lock);
    std::string id;
    if (!getSessionId(id)) return impl_->url;
    return impl_->url.substr(0, impl_->url.find('?')) + getSessionPropagationString(nullptr);
}

// Changes the stored URL only. The parameters parsed from the first URL stay, while skin(),
// magicPrefix() and the return URL checks follow the new one.
void MagicContext::setUrl(const std::string& url) {
    std::lock_guard<std::recursive_mutex> lock(impl_->lock);
    TLOG_TRACE << "New URL forced (from " << redactUrl(impl_->url) << " to " << redactUrl(url) << ")";
    impl_->url = url;
}

// Repeated calls keep the first id. When the store creates none, the result is false and neither
// the id nor the parameter has changed.
bool MagicContext::startOrJoinSession() {
    std::lock_guard<std::recursive_mutex> lock(impl_->lock);
    if (!impl_->sessionId.empty()) return true;
    std::string id;
    if (!MagicSessionStore::instance()->createSessionId(id, impl_->session)) return false;
    impl_->sessionId = id;
    // Mirrors the id in the parameters, where a joined session has it as well.
    impl_->parameters.set("_session_id", id, false);
    return true;
}

bool MagicContext::getSessionId(std::string& out) {
    std::lock_guard<std::recursive_mutex> lock(impl_->lock);
    if (impl_->sessionId.empty()) return false;
    out = impl_->sessionId;
    return true;
}

// With the id "7" and the extra entry a=1 the result is "?_session_id=7&a=1"; with neither it is
// empty. Values are URL-encoded but names are appended as they stand, so callers must pass names
// that need no encoding.
std::string MagicContext::getSessionPropagationString(const MagicSimpleMap* extra) {
    std::lock_guard<std::recursive_mutex> lock(impl_->lock);
    std::string out;
    if (!impl_->sessionId.empty()) out = "?_session_id=" + impl_->sessionId;
    if (extra != nullptr) {
        for (const auto& entry : *extra) {
            if (out.empty()) out = "?";
            out += "&" + entry.first + "=" + HttpUtils::urlencode(entry.second);
        }
    }
    return out;
}

std::string MagicContext::magicPrefix() { return prefixOf(impl_->url, impl_->parameters.isset("_hosted_plugin")); }

// Without a context there is no "_hosted_plugin" parameter to ask, so the URL itself decides
// whether the hosted form applies.
std::string MagicContext::magicPrefix(const std::string& url) {
    return prefixOf(url, MagicCommand::isHostedMagic(url));
}

// Meant for paths that are appended to a directory: absolute paths and steps upwards are refused,
// and so is a NUL, at which the system's file calls would end the name. The test for ".." looks at
// the whole text, so a harmless name such as "a..b.png" is refused too.
bool MagicContext::isValidUserPath(const std::string& path) {
    return !path.empty() && path[0] != '/' && path.find("..") == std::string::npos &&
           path.find('\\') == std::string::npos && path.find('\0') == std::string::npos;
}

bool MagicContext::isValidSkinName(const std::string& name) {
    // A scheme ([A-Za-z][A-Za-z0-9+.-]*) that is also a plain directory name.
    if (name.empty() || name.size() > 64) return false;
    // The leading letter keeps out names made of dots, such as "..", which would lead out of the
    // skins' directory.
    const char first = name[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
    return HttpUtils::isSafeHostName(name);
}

// The configured scheme replaces one that cannot be extracted, and it passes the same name check.
// The result can therefore be used as a directory name without another test.
std::string MagicContext::skinForUrl(const std::string& url) {
    std::string scheme;
    if (!HttpUtils::extractPrefixFromUrl(url, scheme)) {
        TLOG_WARN << "Could not extract prefix from url " << redactUrl(url) << ", using default";
        scheme = Configuration::instance->urlScheme(false);
    }
    if (!isValidSkinName(scheme)) return kDefaultSkin;
    return scheme;
}

std::string MagicContext::skin() { return skinForUrl(getUrl()); }

// The tests run from the library's own pages over hosted pages to device URLs, and a URL without a
// host fails before them. handleError() uses this for the login's return target and for
// "prev_url".
bool MagicContext::isAllowedReturnUrl(const std::string& url) {
    std::string scheme;
    std::string host;
    if (!HttpUtils::splitUrl(url, &scheme, &host, nullptr, nullptr, nullptr, nullptr, 0) || host.empty()) {
        return false;
    }
    if (MagicCommand::isMagic(url)) return true;
    // A hosted page goes back to the server that hosts it, and only to that.
    if (MagicCommand::isHostedMagic(url)) {
        std::string own;
        return HttpUtils::extractHostFromUrl(impl_->url, own) && own == host && MagicCommand::isHostedMagic(impl_->url);
    }
    // Device URLs use this library's own schemes, never the web's.
    std::string own;
    const bool requestScheme = HttpUtils::extractPrefixFromUrl(impl_->url, own) && own == scheme;
    const bool webScheme = scheme == "http" || scheme == "https";
    // The web schemes are ruled out first, so a request that itself came by "https" does not make
    // every "https" URL a permitted target.
    return !webScheme && (requestScheme || scheme == Configuration::instance->urlScheme(false));
}

// ---- answers ----

bool MagicContext::writeDocument(const std::string& document, const std::string& mimeType) {
    // Held across both assignments, so that other methods taking this lock never see a new answer
    // with the old type.
    std::lock_guard<std::recursive_mutex> lock(impl_->lock);
    impl_->answer = std::make_shared<DataChunk>(document.data(), static_cast<unsigned>(document.size()));
    setMimeType(mimeType);
    // A page may carry the form token and a JSONP answer the session key: neither reaches the log.
    TLOG(LogMask::user2) << "Rendered document (" << mimeType << "):\n"
                         << redactText(document, {formToken(), impl_->session ? impl_->session->getSessionKey() : ""});
    return true;
}

// The chunk becomes the answer as it is and its content is not logged. A null chunk leaves the
// caller with a null answer.
void MagicContext::writeBuffer(std::shared_ptr<DataChunk> chunk, const std::string& mimeType) {
    std::lock_guard<std::recursive_mutex> lock(impl_->lock);
    impl_->answer = std::move(chunk);
    setMimeType(mimeType);
}

void MagicContext::setMimeType(const std::string& mimeType) {
    std::lock_guard<std::recursive_mutex> lock(impl_->lock);
    impl_->mimeType = mimeType;
    impl_->mimeTypeSet = true;
}

// Leaves `out` untouched when the result is false.
bool MagicContext::getMimeType(std::string& out) {
    std::lock_guard<std::recursive_mutex> lock(impl_->lock);
    if (impl_->mimeTypeSet) out = impl_->mimeType;
    return impl_->mimeTypeSet;
}

// A given address wins; the session is asked only when it is empty. The result may still be empty,
// for instance without a session.
static std::string emailFor(MagicContextImpl& impl, const std::string& email) {
    std::string mail = email;
    if (mail.empty() && impl.session) impl.session->getLastUsedEmail(mail);
    return mail;
}

static void logHandledError(int code) {
    TLOG_ERROR << "An error occurred when handling magic url: " << Event::name(code)
               << ", returning error document to client";
}

void MagicContext::answerErrorsAsJsonp() {
    std::lock_guard<std::recursive_mutex> lock(impl_->lock);
    // Nothing sets this back, so it holds for the rest of the request.
    impl_->jsonpErrors = true;
}

// Picks one of four forms in this order: JSONP, the login redirect, a JSON document, the error
// page. JSONP comes first so that even NOT_LOGGED_IN reaches a script as data. The login redirect
// returns before the error is logged.
void MagicContext::handleError(int code, const std::string& detail, const std::string& email,
                               const std::string& previousUrl) {
    std::lock_guard<std::recursive_mutex> lock(impl_->lock);
    if (impl_->jsonpErrors) {
        // A script reads the answer: an error page (or a redirect page) would only be a syntax
        // error to it.
        Json::Value document;
        handleErrorJson(code, detail, email, previousUrl, document);
        std::ostringstream out;
        out << document;
        writeJsonp(out.str());
        return;
    }
    if (code == Event::NOT_LOGGED_IN) {
        // Only a page of this library may be the place the login returns to, and it travels as
        // one encoded parameter; any other target is dropped.
        const bool returnTo = !previousUrl.empty() && isAllowedReturnUrl(previousUrl);
        // The prefix is taken from the page to return to, so the login form is opened under that
        // page's scheme, and for a hosted page under its host and port.
        std::string login = (returnTo ? magicPrefix(previousUrl) : magicPrefix()) + "/login/form";
        if (returnTo) login += "?url=" + HttpUtils::urlencode(previousUrl);
        redirect(login);
        return;
    }
    const std::string mail = emailFor(*impl_, email);
    logHandledError(code);
    std::string path;
    // A path found in `detail` decides the form of the answer; the request's own URL counts only
    // when `detail` yields none.
    if (!HttpUtils::extractPathFromUrl(detail, path, false)) HttpUtils::extractPathFromUrl(impl_->url, path, false);
    // The size test keeps the subtraction from wrapping around on short paths. "/a/list.json" has
    // 12 characters, so the comparison starts at 7. It is case-sensitive: ".JSON" gets the page.
    if (path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0) {
        std::string header;
        std::string body;
        detailedMessage(code, header, body, mail, TptTemplate::supportLink(code, detail), detail);
        Json::Value document;
        renderJSONErrorValue(code, header, body, detail, document);
        std::ostringstream out;
        out << document;
        writeDocument(out.str(), kJsonMimeType);
        return;
    }
    // The page gets the texts as plain text and the links apart: the template escapes what it
    // prints and checks every link target.
    const ErrorText text = errorText(code, mail, TptTemplate::supportUrl(code, detail), detail);
    MagicSimpleMap targets;
    MagicSimpleMap labels;
    for (std::size_t i = 0; i < text.links.size(); ++i) {
        // Text and target of a link share one key, counted from "1", which is how the two maps are
        // matched again.
        const std::string key = std::to_string(i + 1);
        labels[key] = text.links[i].first;
        targets[key] = text.links[i].second;
    }
    impl_->parameters.set("_error_header", text.header, false);
    impl_->parameters.set("_error_body", text.body, false);
    impl_->parameters.set("_error_links", targets);
    impl_->parameters.set("_error_link_texts", labels);
    // A target that is not allowed is stored as an empty text instead of being skipped, so that a
    // "prev_url" sent with the request does not remain.
    impl_->parameters.set("prev_url", isAllowedReturnUrl(previousUrl) ? previousUrl : std::string(), false);
    renderPluginTemplate("error.tpt");
}

// Replaces `out` and logs the error but leaves the answer alone; handleError() wraps the result
// for JSONP. The document has the same shape as the one for ".json" paths.
void MagicContext::handleErrorJson(int code, const std::string& detail, const std::string& email,
                                   const std::string& previousUrl, Json::Value& out) {
    (void)previousUrl;
    std::string header;
    std::string body;
    detailedMessage(code, header, body, emailFor(*impl_, email), TptTemplate::supportLink(code, detail), detail);
    logHandledError(code);
    renderJSONErrorValue(code, header, body, detail, out);
}

// Discards what `out` held and builds {"error": {"body", "detail", "event", "header"}}, where
// "event" is the numeric code and the others are texts.
void MagicContext::renderJSONErrorValue(int code, const std::string& header, const std::string& body,
                                        const std::string& detail, Json::Value& out) {
    Json::Value error(Json::objectValue);
    error["body"] = body;
    error["detail"] = detail;
    error["event"] = code;
    error["header"] = header;
    out = Json::Value(Json::objectValue);
    out["error"] = error;
}

void MagicContext::redirect(const std::string& url) {
    // The page leads only where pages may lead; any other target becomes the default page.
    std::string target = url;
    if (!HttpUtils::isAllowedLinkTarget(target)) {
        TLOG_WARN << "Not redirecting to a target of a scheme pages do not lead to";
        target = magicPrefix() + "/discover";
    }
    // Has to be set before rendering, since the page takes its target from this parameter.
    impl_->parameters.set("_url", target, false);
    renderPluginTemplate("redirect.tpt");
}

// ---- files ----

bool MagicContext::readMimeObjectToContext(const std::string& dir, const std::string& relativePath) {
    namespace fs = std::filesystem;
    // True means that the request has been dealt with, which includes the error raised for a
    // missing file or an unsupported type. False means that no answer was set here and the caller
    // still has to provide one.
    if (dir.empty()) {
        TLOG_ERROR << "Cannot send mime object to browser, invalid path to source: " << dir;
        return false;
    }
    if (!isValidUserPath(relativePath)) {
        TLOG_ERROR << "Cannot send mime object to browser, invalid path to source: '" << relativePath << "'";
        return false;
    }
    const std::string full = dir + "/" + relativePath;
    std::error_code ec;
    // The overload with an error code reports failures without throwing. A status that cannot be
    // read, for example for lack of rights, is treated like a missing file.
    const fs::file_status status = fs::status(full, ec);
    if (ec || !fs::exists(status)) {
        TLOG_ERROR << "File not found: " << full;
        // The URL goes in as the detail, so its path also decides between the error page and a
        // JSON document.
        handleError(kFileNotFound, getUrl(), "", "");
        return true;
    }
    if (fs::is_directory(status)) {
        TLOG_WARN << "Not an image file: " << full << ": " << ec.category().name() << ":" << ec.value();
        return false;
    }
    // Pipes and devices have no usable size, and reading one could block.
    if (!fs::is_regular_file(status)) {
        TLOG_WARN << "Not a regular file: " << full;
        return false;
    }
    const uintmax_t size = fs::file_size(full, ec);
    if (ec) {
        TLOG_WARN << "Could not get file size on file " << full << ": " << ec.category().name() << ":" << ec.value();
        return false;
    }
    if (size == 0) {
        TLOG_WARN << "Empty file: " << full;
        return false;
    }
    // The chunk counts in unsigned. One byte more than this limit of 4294967295 would be cast to 0
    // further down.
    if (size > 0xffffffffu) {
        TLOG_WARN << "File too large to answer with: " << full;
        return false;
    }
    // Only the last path component is searched for a dot: "a.b/logo" has no extension, although
    // its directory name contains a dot, and "img/x.tar.gz" has "gz".
    const std::string last = relativePath.substr(relativePath.rfind('/') == std::string::npos ? 0 : relativePath.rfind('/') + 1);
    const size_t dot = last.rfind('.');
    if (dot == std::string::npos) {
        TLOG_ERROR << "Could not read file extension from " << relativePath;
        return false;
    }
    const std::string extension = last.substr(dot + 1);
    std::string mime;
    if (!MimeTypes::accessInstance()->getMimeType(mime, extension)) {
        const std::string text = "Object of unsupported mime type requested: " + relativePath;
        TLOG_ERROR << text;
        handleError(kUnsupportedObjectType, text, "", "");
        return true;
    }
    TLOG_TRACE << "Got mimetype for " << extension << ": " << mime;
    impl_->mimeType = mime;
    auto chunk = std::make_shared<DataChunk>(static_cast<unsigned>(size));
    bool ok = chunk->valid();
    if (ok) {
        std::ifstream in(full, std::ios::binary);
        // A file that shrank since its size was taken counts as a failed read, not as a shorter
        // answer. If it grew, only the first `size` bytes are sent.
        ok = in.is_open() && in.read(chunk->getBuffer(), static_cast<std::streamsize>(size)) &&
             static_cast<uintmax_t>(in.gcount()) == size;
    }
    if (!ok) {
        TLOG_ERROR << "Error reading content of file " << full;
        TLOG_ERROR << "Error reading file " << full;
    } else {
        // The bytes were read straight into the buffer, so the chunk has to be told how far it is
        // filled before it is committed.
        chunk->incrementOffset(static_cast<unsigned>(size));
        chunk->commit();
        chunk->setLast(true);
        // Assigned only once the chunk is complete; after a failed read the caller's earlier
        // answer is still in place.
        impl_->answer = chunk;
        TLOG_TRACE << "Successfully read file " << full << ", mimetype " << mime << ", size " << size;
    }
    // The type was stored before the read. Tying the flag to the result keeps getMimeType() from
    // reporting it for a file that was not read.
    impl_->mimeTypeSet = ok;
    return ok;
}

}  // namespace telvo
