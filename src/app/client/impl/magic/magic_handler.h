#pragma once

// Answers one URL request through the page engine: a self URL (telvo://self/help) or a
// hosted-plugin URL (path "/telvo/hosted_plugin/...") runs its registered command, any other URL
// runs the device page controller. The answer lands in the caller's slot.
//
//   std::shared_ptr<DataChunk> answer;
//   MagicHandler handler(url, answer, receiver, session, nullptr);
//   std::string mime;
//   if (handler.handleRequest(mime) == MagicHandler::answered) ... answer, mime ...

#include <functional>
#include <memory>
#include <string>

class DataChunk;
class PostDataReceiverInterface;

namespace telvo {

class MagicCommand;
class SessionInterface;

class MagicHandler {
public:
    enum Kind { self = 1, hostedPlugin = 2, device = 3 };
    enum Result { answered = 1, noCommand = 2, failed = 3 };

    // Makes the device page controller for one request; set once by the device page road.
    using DeviceControllerFactory = std::function<std::unique_ptr<MagicCommand>(std::shared_ptr<SessionInterface>)>;
    static void setDeviceControllerFactory(DeviceControllerFactory factory);

    MagicHandler(const std::string& url, std::shared_ptr<DataChunk>& answer, PostDataReceiverInterface* receiver,
                 std::shared_ptr<SessionInterface> session, MagicCommand* controller);
    virtual ~MagicHandler();
    MagicHandler(const MagicHandler&) = delete;
    MagicHandler& operator=(const MagicHandler&) = delete;

    int classify() const;
    // `mimeType` is written only when the result is `answered`.
    int handleRequest(std::string& mimeType);

private:
    std::string url_;
    std::shared_ptr<DataChunk>& answer_;
    PostDataReceiverInterface* receiver_;
    std::shared_ptr<SessionInterface> session_;
    MagicCommand* controller_;
};

}  // namespace telvo
