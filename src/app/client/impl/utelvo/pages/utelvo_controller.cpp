/*
 * Takes a device page request from its context to a written answer: it finds the driver,
 * classifies the URL and runs the matching command on the calling thread. Device requests run a
 * task first and build the page from its result; the other known kinds go straight to a command
 * that needs only the context. True means that the request has been answered, be it with an error
 * document, while false leaves it to the caller. The URL helpers at the end stand apart from this
 * path.
 */
#include "app/client/impl/utelvo/pages/utelvo_controller.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/utelvo/pages/device_request_task.h"
#include "app/client/impl/utelvo/pages/driver_access.h"
#include "app/client/impl/utelvo/pages/magic_rendering_helper.h"
#include "app/client/impl/utelvo/pages/request_classifier.h"
#include "app/client/impl/utelvo/pages/request_complete_commands.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/url_redact.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

// Everything of a request comes from its context (the session included), and the device
// connections from the session: the controller keeps nothing of its own.
class UTelvoControllerImpl {
public:
    bool execute(MagicContext& ctx);
    bool executeDeviceRequest(MagicContext& ctx);
    bool executeShowForm(MagicContext& ctx) { return executeSimpleCommand(ctx, std::make_shared<ShowFormCommand>()); }
    bool executeShowTemplate(MagicContext& ctx) {
        return executeSimpleCommand(ctx, std::make_shared<ShowTemplateCommand>());
    }
    bool executeShowStaticData(MagicContext& ctx) {
        return executeSimpleCommand(ctx, std::make_shared<ShowStaticDataCommand>());
    }
    bool executeShowQueryList(MagicContext& ctx) {
        return executeSimpleCommand(ctx, std::make_shared<ShowQueryListCommand>());
    }
    bool executeSimpleCommand(MagicContext& ctx, const std::shared_ptr<RequestCompleteCommand>& command) {
        return installGuirepAndExecCmdInThisThread(ctx, command);
    }
    bool installGuirepAndExecCmdInThisThread(MagicContext& ctx, const std::shared_ptr<RequestCompleteCommand>& command);
    bool handleError(MagicContext& ctx, int code, const std::string& detail);
};

bool UTelvoControllerImpl::execute(MagicContext& ctx) {
    // Declared first so that it outlives each step below: the lookup here, the classifier and the
    // command then all get the same driver. Ending it earlier would let them ask the manager
    // again.
    const devicepages::RequestScope scope;
    const std::string url = ctx.getUrl();
    const std::string logged = redactUrl(url);
    int code = Event::INTERNAL_ERROR;
    std::string text;
    // Comes before the classification, which reports a missing driver merely as a device request.
    // Here the request ends at once with the lookup's code.
    if (!devicepages::findDriver(ctx.telvoSession(), url, code, text)) {
        ctx.handleError(code, "", "", "");
        return true;
    }
    const int kind = RequestClassifier().classify(ctx.telvoSession(), url, ctx.getPostDataReceiver());
    TLOG_DEBUG << "Executing uTelvo magic request " << logged << ", kind is " << kind;
    std::string host;
    // The host itself is not used further; the test stops a URL without one before a command runs.
    // No answer has been written at this point, hence false.
    if (!HttpUtils::extractHostFromUrl(url, host)) {
        TLOG_ERROR << "Bad url, could not extract hostname: " << logged;
        return false;
    }
    // No step reads a bundle descriptor of the request (the driver found above carries its own),
    // so none is made: it cost each request a connection lookup and a read of the user's
    // language file.
    switch (kind) {
        case RequestClassifier::deviceRequest:
            return executeDeviceRequest(ctx);
        case RequestClassifier::showForm:
            return executeShowForm(ctx);
        case RequestClassifier::showTemplate:
            return executeShowTemplate(ctx);
        case RequestClassifier::showStaticData:
            return executeShowStaticData(ctx);
        case RequestClassifier::showQueryList:
            return executeShowQueryList(ctx);
        default: {
            std::string path;
            // When no path can be extracted, the error document gets the redacted URL, not the raw
            // one, so that what the log hides does not show up in the page.
            if (!HttpUtils::extractPathFromUrl(url, path, false)) path = logged;
            ctx.handleError(Event::QUERY_MODEL_NO_SUCH_REQUEST, path, "", "");
            return true;
        }
    }
}

bool UTelvoControllerImpl::executeDeviceRequest(MagicContext& ctx) {
    DeviceRequestTask task(ctx.getUrl(), ctx.params().getSimpleParameters(), ctx);
    const bool ok = task.run();
    // Runs after success and failure alike, and before the answer is built. The result, error code
    // and error text are read from the task only afterwards, so cleanup() has to leave them in
    // place.
    task.cleanup();
    if (ok) return DeviceRequestSuccessCommand().handleUtelvoTaskComplete(ctx, task.result());
    return handleError(ctx, task.errorCode(), task.errorText());
}

// The command runs only once a driver is had; otherwise the lookup's code and text become the
// answer. Within the scope opened by execute() this lookup is served by the driver already found,
// as long as session and host stay the same.
bool UTelvoControllerImpl::installGuirepAndExecCmdInThisThread(MagicContext& ctx,
                                                               const std::shared_ptr<RequestCompleteCommand>& command) {
    int code = Event::INTERNAL_ERROR;
    std::string text;
    if (!devicepages::findDriver(ctx.telvoSession(), ctx.getUrl(), code, text)) return handleError(ctx, code, text);
    return command->handleUtelvoTaskComplete(ctx);
}

// The result is always true, because the error document counts as the answer; callers can return
// it directly.
bool UTelvoControllerImpl::handleError(MagicContext& ctx, int code, const std::string& detail) {
    TLOG_TRACE << "Handling error, ending active request ec " << code << "(" << detail << ")";
    ctx.handleError(code, detail, "", "");
    return true;
}

UTelvoController::UTelvoController() : impl_(std::make_unique<UTelvoControllerImpl>()) {}

// Defined in this file because destroying impl_ needs the complete UTelvoControllerImpl.
UTelvoController::~UTelvoController() { TLOG_TRACE << "UTelvoController dtor"; }

bool UTelvoController::execute(MagicContext& ctx) { return impl_->execute(ctx); }

// The factory makes a new controller at each call and hands its ownership to the page engine. No
// state is lost by this, since the controller holds none between requests.
void UTelvoController::registerWithPageEngine() {
    // The request's context carries its session.
    MagicHandler::setDeviceControllerFactory(
        [](std::shared_ptr<SessionInterface>) { return std::unique_ptr<MagicCommand>(new UTelvoController()); });
}

// Rebuilds the URL from the configured protocol prefix and the host, so a path such as
// "/status?x=1" is dropped and the scheme the URL came with is replaced. A URL without a host
// stays as it is.
void UTelvoController::stripAllButHost(MagicContext& ctx) {
    std::string host;
    if (!HttpUtils::extractHostFromUrl(ctx.getUrl(), host)) return;
    ctx.setUrl(Configuration::instance->protocolPrefix() + host);
}

// Changes the context's URL in place; if no base part can be extracted, the URL keeps its
// parameters.
void UTelvoController::stripParameters(MagicContext& ctx) {
    std::string base;
    if (HttpUtils::extractBasePartFromUrl(ctx.getUrl(), base)) ctx.setUrl(base);
}

// Uses the same extraction as stripParameters but leaves the request's context alone; the caller
// gets the shortened URL in `out` and must check the result before using it.
bool UTelvoController::createTryAgainUrl(const std::string& url, std::string& out) {
    return HttpUtils::extractBasePartFromUrl(url, out);
}

}  // namespace telvo
