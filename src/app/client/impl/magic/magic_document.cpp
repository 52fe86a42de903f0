/*
 * Turns one request into an HTML page. render() stores the request's simple parameters under its
 * magic session id, if it has one, then fills a fresh symbol table through
 * populateTemplateSymTable(), renders the template into a string and hands that string to the
 * context. The context is held by reference and supplies parameters, URL, session and form token,
 * so it must outlive the document.
 */
#include "app/client/impl/magic/magic_document.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "tpt/symbols.h"
#include "util/http_utils.h"
#include "util/version.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

MagicDocument::MagicDocument(MagicContext& context, const std::string& templateFile,
                             const std::string& includeDirectory)
    : context_(context), template_(templateFile), includeDirectory_(includeDirectory) {}

void MagicDocument::populateTemplateSymTable(TPT::Symbols& symbols) {
    MagicParameters& params = context_.params();
    // Simple parameters go in ahead of the built-in names, so for a name such as "_self" the
    // built-in value is the one set last.
    for (const auto& entry : params.getSimpleParameters()) symbols.set(entry.first, entry.second);
    const std::string url = context_.getUrl();
    std::string value;
    if (HttpUtils::extractBasePartFromUrl(url, value)) symbols.set("_self_noquery", value);
    if (HttpUtils::extractHostFromUrl(url, value)) symbols.set("_host", value);
    std::string email;
    std::shared_ptr<SessionInterface> session = context_.telvoSession();
    // Without a logged-in session the email stays empty, but "_email" is still set.
    if (session && session->isLoggedIn()) session->getLastUsedEmail(email);
    symbols.set("_email", email);
    symbols.set("_self", url);
    const Configuration& config = *Configuration::instance;
    symbols.set("_portal_url", config.urlWww(false));
    symbols.set("_version_major", std::to_string(versionMajor()));
    symbols.set("_version_minor", std::to_string(versionMinor()));
    symbols.set("_version_patch", std::to_string(versionPatch()));
    symbols.set("_version_prerelease", versionPrerelease());
    symbols.set("_version_build", versionBuild());
    symbols.set("_version_description", std::string(versionDesc()));
    // The scheme of this request when it is one the library serves; each request keeps its own.
    std::string scheme;
    // An http or https URL, or one whose prefix is missing or no valid skin name, gets the
    // configured scheme instead of its own.
    if (!HttpUtils::extractPrefixFromUrl(url, scheme) || !MagicContext::isValidSkinName(scheme) ||
        scheme == "http" || scheme == "https") {
        scheme = config.urlScheme(false);
    }
    symbols.set("_scheme", scheme);
    CommonEnvironment* env = Environment::accessInstance(false);
    symbols.set("_user_lang", env != nullptr ? env->getLanguageSetting() : std::string("en"));
    symbols.set("_lang", "en");
    // What the library's own forms post back to be allowed to change stored state.
    symbols.set("_form_token", context_.formToken());
    for (const auto& entry : params.getHashParameters()) symbols.set(entry.first, entry.second);
    for (const auto& entry : params.getArrayParameters()) symbols.set(entry.first, entry.second);
}

void MagicDocument::render() {
    std::string id;
    if (context_.getSessionId(id)) {
        MagicParameters& params = context_.params();
        MagicSimpleMap saved;
        for (const auto& entry : params.getSimpleParameters()) {
            // Values marked as excluded, and "password" by name, are left out here;
            // saveSessionData() also drops names it takes for secret.
            if (params.isSessionExcludedParameter(entry.first) || entry.first == "password") continue;
            saved.insert(entry);
        }
        // The result is not checked: an id unknown to the store, or owned by another session,
        // saves nothing and the page is still rendered.
        MagicSessionStore::instance()->saveSessionData(id, saved, context_.telvoSession());
    }
    TPT::Symbols symbols(true);
    populateTemplateSymTable(symbols);
    std::string out;
    TLOG_TRACE << "TPT render begin";
    template_.render(symbols, out, includeDirectory_);
    TLOG_TRACE << "TPT render end";
    context_.writeDocument(out, "text/html");
}

}  // namespace telvo
