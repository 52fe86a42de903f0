#pragma once

// What happens to a local client connection when the device connection behind it fails and no
// caller is there to take an error: close it, answer it with an HTML error page, or announce the
// failure on the in-process topic service ("topicConnectionError"). Strategies hold no mutable
// state; one may serve any number of threads.

#include <memory>
#include <string>

class AbstractConnection;

namespace telvo {

class ErrorHandlingStrategyInterface {
public:
    virtual ~ErrorHandlingStrategyInterface() = default;
    // `text` is for the strategy's own use; none of these reads it.
    virtual bool handleConnectionError(const std::shared_ptr<AbstractConnection>& connection, int code,
                                       const std::string& text) = 0;
};

// Logs the code's name at error level and closes the connection; the close's result.
class LogAndCloseErrorHandlingStrategy : public ErrorHandlingStrategyInterface {
public:
    bool handleConnectionError(const std::shared_ptr<AbstractConnection>& connection, int code,
                               const std::string& text) override;
};

// Writes an HTTP error response on the connection and leaves it open. Unless the code already
// says there is no network, the portal host is probed first (up to 2 s): unreachable turns the
// code into NO_INTERNET_ACCESS.
class HtmlErrorHandlingStrategy : public ErrorHandlingStrategyInterface {
public:
    static constexpr long kProbeLimitMs = 2000;
    bool handleConnectionError(const std::shared_ptr<AbstractConnection>& connection, int code,
                               const std::string& text) override;
};

// Notifies the code in decimal.
class TopicErrorHandlingStrategy : public ErrorHandlingStrategyInterface {
public:
    bool handleConnectionError(const std::shared_ptr<AbstractConnection>& connection, int code,
                               const std::string& text) override;
};

// Notifies "<correlation id>:<code>".
class CorrelatingTopicErrorHandlingStrategy : public ErrorHandlingStrategyInterface {
public:
    explicit CorrelatingTopicErrorHandlingStrategy(int correlationId) : correlationId_(correlationId) {}
    bool handleConnectionError(const std::shared_ptr<AbstractConnection>& connection, int code,
                               const std::string& text) override;

private:
    const int correlationId_;
};

extern const char* const kTopicConnectionError;

}  // namespace telvo
