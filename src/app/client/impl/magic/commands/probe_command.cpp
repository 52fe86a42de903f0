/*
 * Builds a plain-text report of the active interface addresses and the STUN analysis, and hands it
 * to the page together with what a support submission needs.
 */
#include "app/client/impl/magic/commands/probe_command.h"

#include <set>
#include <sstream>
#include <string>

#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "util/address_util.h"
#include "util/http_utils.h"
#include "util/stun/stun_client.h"

namespace telvo {

namespace {
constexpr int kNetworkProbed = 2000011;
}  // namespace

ProbeCommand::ProbeCommand() : MagicCommand("/probe", "Probe network configuration", "probe.tpt", false) {}

bool ProbeCommand::execute(MagicContext& ctx) {
    std::set<std::string> addresses;
    // A failed lookup leaves the list empty rather than partly filled; the report still goes on to
    // the STUN analysis.
    if (!getActiveInterfaces(addresses)) addresses.clear();
    std::ostringstream report;
    report << "Active interfaces:\n";
    for (const std::string& address : addresses) report << address << "\n";
    report << "\n";
    report << stun::AnalyzeSTUN();
    const std::string results = report.str();
    MagicParameters& params = ctx.params();
    // The template gets the same text twice, plain and URL-encoded.
    params.set("results", results, false);
    params.set("results_encoded", HttpUtils::urlencode(results), false);
    params.set("probe_support_url", Configuration::instance->urlSupport(false) + "/submit", false);
    params.set("probe_support_event_code", std::to_string(kNetworkProbed), false);
    return render(ctx);
}

}  // namespace telvo
