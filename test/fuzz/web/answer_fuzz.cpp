// Answers of the portal's signing service as the profile producers read them: split into
// lines, checked for the status and the number of fields, and the certificate cut out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/client/impl/http_client/portal_request.h"
#include "app/client/impl/http_client/profile_producer.h"

namespace {

// Opens the producers' shared steps to the fuzzer; the steps that reach the store or the
// portal are never called.
struct Steps : telvo::AbstractProfileProducer {
    Steps() : telvo::AbstractProfileProducer("portal.invalid") {}
    using telvo::AbstractProfileProducer::extractCert;
    using telvo::AbstractProfileProducer::readAnswer;
    using telvo::AbstractProfileProducer::validateResponse;
    bool createCsr(std::string&, int&, std::string&) override { return false; }
    void cleanupCsr() override {}
    bool submitRequest(const std::string&, std::string&) override { return false; }
    bool parseResponse(const std::string&, std::vector<std::string>&, unsigned&, int&, std::string&) override {
        return false;
    }
    bool saveCert(const std::string&, const std::string&, int&, std::string&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string response(reinterpret_cast<const char*>(data), size);
    Steps steps;
    const std::vector<std::string> lines = steps.readAnswer(response);
    for (unsigned certIndex : {2u, 4u}) {
        std::string errorText;
        if (!Steps::validateResponse(lines, errorText, certIndex)) continue;
        std::string certificate;
        if (steps.extractCert(response, lines, certIndex, certificate, errorText) &&
            certificate.compare(0, 27, "-----BEGIN CERTIFICATE-----") != 0) {
            std::abort();  // what is cut out must start at the boundary the line check saw
        }
    }
    return 0;
}
