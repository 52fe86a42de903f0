#pragma once

// Answers a device URL (telvo://<device>/<page>) from the device's HTML device driver: a query run
// on the device and shown as the driver's page or as JSON, a query's input form, a template or a
// static file of the driver, or the list of the device's queries. One controller per request, run
// wholly in the fetching thread; the page engine makes it for every URL that is no self URL.

#include <memory>
#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class UTelvoControllerImpl;

class UTelvoController : public MagicCommand {
public:
    UTelvoController();
    ~UTelvoController() override;

    bool execute(MagicContext& ctx) override;

    // Makes the page engine answer device URLs with this controller.
    static void registerWithPageEngine();

    // The URL reduced to the protocol prefix and its host, and to its base part (scheme, host and
    // path, without port, query and fragment).
    static void stripAllButHost(MagicContext& ctx);
    static void stripParameters(MagicContext& ctx);
    static bool createTryAgainUrl(const std::string& url, std::string& out);

private:
    std::unique_ptr<UTelvoControllerImpl> impl_;
};

}  // namespace telvo
