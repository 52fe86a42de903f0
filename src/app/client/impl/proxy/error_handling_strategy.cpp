/*
 * Turns a failed device connection into one of four outcomes for the local client: a log line and
 * a close, an HTML error page, or a topic message with or without a correlation id. The HTML
 * variant is the one that may replace the code it was given; the others report it as it came. The
 * two topic variants ignore the connection and leave it as it is.
 */
#include "app/client/impl/proxy/error_handling_strategy.h"

#include <sstream>

#include <boost/lexical_cast.hpp>

#include "app/client/impl/proxy/http_error_document_factory.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/reachability_probe.h"
#include "base/configuration.h"
#include "app/client/impl/proxy/tunnel_events.h"
#include "base/event.h"
#include "base/log.h"
#include "util/topic/telvo_topic_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

const char* const kTopicConnectionError = "topicConnectionError";

bool LogAndCloseErrorHandlingStrategy::handleConnectionError(const std::shared_ptr<AbstractConnection>& connection,
                                                             int code, const std::string&) {
    TLOG_ERROR << "A connection error occurred that can not be communicated to user in any way (we just close the "
                  "client connection): "
               << Event::name(code);
    // Without a connection there is nothing to close, and the result is false.
    return connection ? connection->close() : false;
}

bool HtmlErrorHandlingStrategy::handleConnectionError(const std::shared_ptr<AbstractConnection>& connection, int code,
                                                      const std::string&) {
    // These two codes already blame the local network, so the client gets the page without waiting
    // for a probe.
    if (code != tunnel_event::NO_NETWORK && code != tunnel_event::NO_INTERNET_ACCESS) {
        const std::shared_ptr<ReachabilityProbe> probe =
            ReachabilityProbe::create(Configuration::instance->urlPortalHost(false));
        probe->start();
        // With the portal out of reach, the device is not to blame, so the original code is
        // dropped. A reachable portal leaves the code as it was.
        if (!probe->waitUntilDoneOrTimeout(kProbeLimitMs)) code = tunnel_event::NO_INTERNET_ACCESS;
    }
    // The result is true even when there is no connection and no page was written.
    if (connection) HttpErrorDocumentFactory::handleConnectionError(connection, code);
    return true;
}

bool TopicErrorHandlingStrategy::handleConnectionError(const std::shared_ptr<AbstractConnection>&, int code,
                                                       const std::string&) {
    TelvoTopicService::accessInstance()->notify(kTopicConnectionError, boost::lexical_cast<std::string>(code));
    return true;
}

bool CorrelatingTopicErrorHandlingStrategy::handleConnectionError(const std::shared_ptr<AbstractConnection>&, int code,
                                                                  const std::string&) {
    std::ostringstream message;
    // Correlation id 7 and code 12 give "7:12".
    message << correlationId_ << ':' << code;
    TelvoTopicService::accessInstance()->notify(kTopicConnectionError, message.str());
    return true;
}

}  // namespace telvo
