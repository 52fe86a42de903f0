#pragma once

// Decides what a device URL asks for: a query to run on the device, the input form of a query, a
// template or a static file of the device's HTML device driver, the device's default page or
// query list, or nothing the driver knows. The device URL controller asks once per request.

#include <memory>
#include <string>

class PostDataReceiverInterface;

namespace telvo {

class HtmlDeviceDriver;
class SessionInterface;

class RequestClassifier {
public:
    enum Kind {
        deviceRequest = 0,
        showForm = 1,
        showTemplate = 2,
        showStaticData = 3,
        showQueryList = 4,
        noSuchRequest = 5,
    };

    // postData may be null (a request without a body receiver).
    int classify(const std::shared_ptr<SessionInterface>& session, const std::string& url,
                 PostDataReceiverInterface* postData);
    int doClassify(const std::shared_ptr<SessionInterface>& session, const std::string& url,
                   PostDataReceiverInterface* postData);
    // Whether the relative path names an entry of any kind inside the driver's static directory.
    // Paths that climb out of it (".." or a link leading elsewhere) name nothing.
    static bool htmlDDHasStaticFile(const std::shared_ptr<HtmlDeviceDriver>& driver, const std::string& relativePath);
};

}  // namespace telvo
