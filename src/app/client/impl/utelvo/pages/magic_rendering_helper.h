#pragma once

// Puts the symbols of a device page into the request's parameters (the page document makes them
// template symbols), finds a query's own template in the device's driver bundle, and renders.
//
// Values and names that come from the device or its driver are escaped wherever the helper
// builds HTML, and the response values are given only inside the hash "_RESPONSE": a device can
// thus never set a symbol of the page engine ("_session_id", "_email", "prev_url", ...).

#include <memory>
#include <string>

namespace telvo {

class HtmlDeviceDriverDescriptor;
class MagicContext;
class QueryInstance;
class QueryModel;

class MagicRenderingHelper {
public:
    explicit MagicRenderingHelper(MagicContext& context) : context_(&context) {}

    bool populateHostSymbol();
    bool populateCommonSymbols(const std::shared_ptr<QueryModel>& model);
    bool populateMapSymbols(const std::shared_ptr<QueryInstance>& instance);
    bool populateOutputRowsFromResponse(const std::shared_ptr<QueryInstance>& instance);
    bool populateInputRowsFromRequest(const std::shared_ptr<QueryModel>& model);

    // The template inside the "telvo" folder of the URL's installed driver bundle. False for a
    // name that is no plain relative path or that leads out of that folder.
    static bool calcUserTemplatePath(const std::string& url, const std::string& name, std::string& path);
    bool calcPluginTemplatePath(const std::string& name, std::string& path);

    bool renderView(const std::string& templatePath);
    bool renderUserView(const std::string& name);
    bool renderPluginView(const std::string& name);

    // The descriptor of the host's driver bundle, with the override and version that the host's
    // cached device connection carries (none without one).
    static std::shared_ptr<HtmlDeviceDriverDescriptor> createHtmlDdDescriptor(MagicContext& context,
                                                                              const std::string& host);

private:
    MagicContext* context_;
};

}  // namespace telvo
