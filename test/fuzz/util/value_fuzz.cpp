// Values that arrive as text or bytes from the network and from settings: base64 (session keys,
// tokens), version strings and NAT exchange data. The first byte picks the decoder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/base64.h"
#include "util/buffer.h"
#include "util/ipxdata.h"
#include "util/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* rest = data + 1;
    const unsigned length = static_cast<unsigned>(size - 1);
    const std::string text(reinterpret_cast<const char*>(rest), length);
    switch (data[0] % 3) {
        case 0: {
            // Whatever is encoded decodes back to the same bytes, in both alphabets.
            if (base64_decode(base64_encode(rest, length)) != text) std::abort();
            if (base64_urlsafe_decode(base64_urlsafe_encode(rest, length)) != text) std::abort();
            base64_decode(text);
            base64_urlsafe_decode(text);
            break;
        }
        case 1: {
            // A parsed version prints as text that parses to the same version.
            const boost::optional<telvo::Version> v = telvo::Version::parseSemVer(text);
            if (v) {
                const boost::optional<telvo::Version> again = telvo::Version::parseSemVer(v->versionString());
                if (!again || !(*again == *v)) std::abort();
            }
            telvo::Version(1, 2, 3, text).versionString();
            break;
        }
        default: {
            telvo::IBuffer in(rest, length);
            telvo::IPXdata ipx;
            if (ipx.decode(in)) {
                uint8_t bytes[telvo::IPXdata::wireSize];
                telvo::OBuffer out(bytes, sizeof(bytes));
                if (!ipx.encode(out) || std::string(reinterpret_cast<char*>(bytes), sizeof(bytes)) !=
                                            text.substr(0, sizeof(bytes))) {
                    std::abort();
                }
                ipx.natTypeAsString();
            }
            break;
        }
    }
    return 0;
}
