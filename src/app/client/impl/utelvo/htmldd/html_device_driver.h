#pragma once

// One HTML device driver loaded from its installed bundle: the query models of its query model
// file, its static directory and its manifest. Loaded once before it is shared; afterwards every
// operation only reads, from any number of threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/client/impl/utelvo/query_model.h"

namespace telvo {

class HtmlDeviceDriverDescriptor;

// The values of a bundle's "manifest.json".
class UTelvoManifest {
public:
    // A manifest holds two small values; a larger file is refused unread, as the bundle comes
    // from the network and a parse of megabytes would hold up every page of the device.
    static constexpr std::size_t kMaxFileSize = 64 * 1024;

    // Reads the JSON object of the file into this manifest; false with MANIFEST_PARSE_ERROR and
    // the reason in `errorText` when it is larger than kMaxFileSize, does not parse or breaks the
    // key rules.
    bool readFromFile(const std::string& fileName, int& errorCode, std::string& errorText);

    int32_t manifestVersion() const { return manifest_version; }
    bool requireSessionKey() const { return require_session_key; }

    int32_t manifest_version = 0;
    // When true, every device request through the driver must carry the session key.
    bool require_session_key = false;
};

class UTelvoManifestHelper {
public:
    // The manifest of the driver installed for the device URL, without loading the driver: a
    // default manifest when the bundle has none.
    static bool readManifest(const std::string& deviceUrl, std::shared_ptr<UTelvoManifest>& manifest, int& errorCode,
                             std::string& errorText);
};

class HtmlDeviceDriver {
public:
    explicit HtmlDeviceDriver(std::shared_ptr<HtmlDeviceDriverDescriptor> descriptor);

    bool init(int& errorCode, std::string& errorText);
    // Loads the query models and the manifest from the installed bundle. An unreadable query
    // model file fails without touching the event code.
    bool reload(int& errorCode, std::string& errorText);

    // Empty when the driver has no model of that name.
    std::shared_ptr<QueryModel> getQueryModel(const std::string& name) const;
    // The model named by the URL's path without its leading "/"; INVALID_URL when the URL has
    // no path.
    std::shared_ptr<QueryModel> getQueryModelFromUrl(const std::string& url, int& errorCode) const;
    std::shared_ptr<const QueryModelMap> getQueryModels() const { return queryModels_; }
    std::string getStaticDir() const;
    std::shared_ptr<UTelvoManifest> getManifest() const { return manifest_; }
    std::shared_ptr<HtmlDeviceDriverDescriptor> getDescriptor() const { return descriptor_; }
    const std::string& getBaseDir() const { return baseDir_; }

private:
    std::string baseDir_;
    std::shared_ptr<QueryModelMap> queryModels_;
    std::shared_ptr<UTelvoManifest> manifest_;
    std::shared_ptr<HtmlDeviceDriverDescriptor> descriptor_;
};

}  // namespace telvo
