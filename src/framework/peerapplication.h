#pragma once

// An application that is a peer of the system: it has its own certificate (with private key), a
// controller resolver and the names of its controllers.

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>
#include <vector>

#include "framework/application.h"

namespace telvo {
class Certificate;
class ControllerResolver;

class PeerApplication : public Application {
public:
    PeerApplication(const std::string& name, int unused, int workers, CallbackReceiver* receiver,
                    boost::shared_ptr<ControllerResolver> resolver);
    ~PeerApplication() override;

    // Accepts only a certificate whose private key matches it and that verifies: by its own
    // signature when self-signed, else against the root store. A refused one leaves the previous.
    bool setCertificate(const std::shared_ptr<Certificate>& certificate);
    const std::shared_ptr<Certificate>& certificate() const { return certificate_; }
    // Appends " <name>" per controller name, or " (DNS)" when that leaves the text empty.
    void ctrlNames(std::string& out) const;
    const boost::shared_ptr<ControllerResolver>& controllerResolver() const { return resolver_; }

protected:
    std::vector<std::string>& controllerNames() { return controllerNames_; }

private:
    std::shared_ptr<Certificate> certificate_;
    boost::shared_ptr<ControllerResolver> resolver_;
    std::vector<std::string> controllerNames_;
};

}  // namespace telvo
