/*
 * Holds a peer's certificate, resolver and controller names on top of the general application. A
 * certificate is stored only after its key check and then one of two signature checks have passed.
 */
#include "framework/peerapplication.h"

#include "base/log.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

PeerApplication::PeerApplication(const std::string& name, int, int workers, CallbackReceiver* receiver,
                                 boost::shared_ptr<ControllerResolver> resolver)
    : Application(name, workers, receiver), resolver_(std::move(resolver)) {}

PeerApplication::~PeerApplication() = default;

bool PeerApplication::setCertificate(const std::shared_ptr<Certificate>& certificate) {
    if (!certificate || !CryptoContext::verifyCertificate(certificate)) {
        TLOG_ERROR << getName() << ": The certificate has no consistent private key";
        return false;
    }
    if (certificate->isSelfSigned()) {
        // A self-signed certificate is judged by its own signature alone; the root store is not
        // asked.
        if (!certificate->verifySelfSigned()) {
            TLOG_ERROR << getName() << ": The self signed certificate cannot be verified";
            return false;
        }
    } else if (!rootStore().verify(certificate)) {
        TLOG_ERROR << getName() << ": The certificate cannot be verified against the root certificate";
        return false;
    }
    certificate_ = certificate;
    return true;
}

void PeerApplication::ctrlNames(std::string& out) const {
    for (const auto& name : controllerNames_) out += " " + name;
    // Tests the whole text, not the names: no names and empty text give " (DNS)", while text the
    // caller already put there stays as it is.
    if (out.empty()) out += " (DNS)";
}

}  // namespace telvo
