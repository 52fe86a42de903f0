#pragma once

// The built-in certificate files: the two root certificates, the public CA bundle and the two
// guest profiles. The guest keys are public on purpose: they prove only the guest identity,
// which grants nothing beyond what any anonymous user may do.

#include <string>
#include <vector>

namespace telvo {

extern const std::string cacrt;
extern const std::string ca2016crt;
extern const std::vector<std::string> cacertpem;  // the bundle's header, then one text per authority
extern const std::string guestcrt;
extern const std::string guestkey;
extern const std::string guest2016crt;
extern const std::string guest2016key;

class StaticResources {
public:
    enum class Access { shared, ownerOnly };

    // Writes the parts (then a line feed) to dir/relativePath, creating its folder. The file
    // is replaced in one step (temporary file and rename), so concurrent installers and
    // readers never see a part; an ownerOnly file has mode 0600 from its creation on.
    static bool installFile(const std::string& dir, const std::string& relativePath,
                            const std::vector<std::string>& parts, Access access = Access::shared);
    static bool installFile(const std::string& dir, const std::string& relativePath, const std::string& content,
                            Access access = Access::shared);
    // All seven files, stopping at the first failure.
    static bool installFiles(const std::string& dir);
    static bool installFiles();
    // roots/cacert.pem only.
    static bool installCurlCertificates(const std::string& dir);
    static bool installCurlCertificates();
};

}  // namespace telvo
