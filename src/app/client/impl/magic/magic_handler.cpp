/*
 * Routes a URL to the command that answers it. handleRequest() classifies the URL, looks up a
 * registered command for self and hosted-plugin URLs, or takes a device page controller for the
 * rest, and executes it on a MagicContext built for this call. The command writes through that
 * context into the caller's answer slot, and the MIME type is read back from it. The factory for
 * device controllers is the only state shared between handlers, guarded by its own mutex.
 */
#include "app/client/impl/magic/magic_handler.h"

#include <mutex>

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/log.h"
#include "util/data_chunk.h"
#include "util/http_utils.h"
#include "util/url_redact.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

// Allocated once and never destroyed, so a request that runs during process exit can still lock
// it.
std::mutex& factoryMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Read or write the slot only with factoryMutex() held. Like the mutex, it lives until the process
// ends.
MagicHandler::DeviceControllerFactory& factorySlot() {
    static auto* slot = new MagicHandler::DeviceControllerFactory();
    return *slot;
}

// Without the device page road in the build, a device page is answered by the error page of
// the request: the library cannot render it.
class NoDevicePages : public MagicCommand {
public:
    bool execute(MagicContext& ctx) override {
        TLOG_WARN << "No device page controller: device pages are not available";
        ctx.handleError(kNotAvailable, ctx.getUrl(), "", "");
        // True means the request was dealt with: handleRequest() then goes on to read the MIME
        // type instead of returning `failed`.
        return true;
    }
    static constexpr int kNotAvailable = 2000042;  // INVALID_URL: no page exists for it
};

}  // namespace

// Replaces the earlier factory. A request that has already copied the old one finishes with it.
void MagicHandler::setDeviceControllerFactory(DeviceControllerFactory factory) {
    std::lock_guard<std::mutex> lock(factoryMutex());
    factorySlot() = std::move(factory);
}

// The answer slot is kept as a reference, and the receiver and controller as plain pointers that
// the handler does not delete, so the caller must keep them alive while it uses the handler.
MagicHandler::MagicHandler(const std::string& url, std::shared_ptr<DataChunk>& answer,
                           PostDataReceiverInterface* receiver, std::shared_ptr<SessionInterface> session,
                           MagicCommand* controller)
    : url_(url), answer_(answer), receiver_(receiver), session_(std::move(session)), controller_(controller) {}

MagicHandler::~MagicHandler() { TLOG_TRACE << "MagicHandler dtor"; }

int MagicHandler::classify() const {
    // Tested first, so a URL that meets both tests counts as a hosted plugin.
    if (MagicCommand::isHostedMagic(url_)) return hostedPlugin;
    if (MagicCommand::isMagic(url_)) return self;
    return device;
}

int MagicHandler::handleRequest(std::string& mimeType) {
    const std::string logged = redactUrl(url_);
    std::string path;
    if (!HttpUtils::extractPathFromUrl(url_, path, false)) path.clear();
    const int kind = classify();
    MagicCommand* command = nullptr;
    std::unique_ptr<MagicCommand> owned;
    if (kind == hostedPlugin) {
        TLOG_TRACE << "Handling hosted plugin request " << logged;
        // Cuts the 20 characters of "/telvo/hosted_plugin", so "/telvo/hosted_plugin/help" is
        // looked up as "/help", the same key a self URL uses. An empty path stays empty, since
        // erasing from position 0 is valid there.
        path.erase(0, 20);
    }
    if (kind == self || kind == hostedPlugin) {
        TLOG_TRACE << "Handling self request " << logged;
        MagicCommandRegistry* registry = MagicCommandRegistry::instance();
        command = registry->getCommand(path);
        if (command == nullptr) {
            TLOG_WARN << "No command associated with magic URL " << logged;
            // An unknown path shows the "/discover" page; `noCommand` is returned only when that
            // is not registered either.
            command = registry->getCommand("/discover");
            if (command == nullptr) {
                TLOG_ERROR << "No command associated with magic URL " << logged << " and we could not show default page";
                return noCommand;
            }
        }
    } else {
        // A controller given to the constructor takes precedence over the factory.
        command = controller_;
        if (command == nullptr) {
            // The factory is copied under the lock and called after its release, so a slow factory
            // blocks no other request and one that calls setDeviceControllerFactory() does not
            // deadlock.
            DeviceControllerFactory factory;
            {
                std::lock_guard<std::mutex> lock(factoryMutex());
                factory = factorySlot();
            }
            // An unset factory and one that returns null both end in NoDevicePages. `owned` keeps
            // the command alive until this method returns.
            owned = factory ? factory(session_) : nullptr;
            if (!owned) owned = std::make_unique<NoDevicePages>();
            command = owned.get();
        }
    }
    TLOG_TRACE << "Executing Magic command associated with " << logged;
    MagicContext context(url_, answer_, receiver_, session_, kind == hostedPlugin);
    if (!command->execute(context)) {
        TLOG_TRACE << "Magic command associated with " << logged << " failed - all resources released";
        return failed;
    }
    std::string mime;
    // A command that succeeds without setting a MIME type still counts as failed, and the caller's
    // `mimeType` stays untouched.
    if (!context.getMimeType(mime)) {
        TLOG_ERROR << "Mimetype not set on response - rendering failed";
        return failed;
    }
    mimeType = mime;
    TLOG_TRACE << "Magic command associated with " << logged << " generated a response of size "
               << (answer_ ? answer_->getSize() : 0) << " (positive or negative) - all resources released";
    return answered;
}

}  // namespace telvo
