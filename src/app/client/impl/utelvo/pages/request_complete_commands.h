#pragma once

// The answers of device URLs once their kind is known: the page of a finished device request, the
// input form of a query, a template or a static file of the device's driver, and the device's
// default page or query list. Device query pages render the query's own template of the driver
// bundle when it has one, else the skin's "show_form.tpt"; the list renders "list_queries.tpt".

#include <memory>
#include <string>

namespace telvo {

class MagicContext;
class QueryInstance;

class RequestCompleteCommand {
public:
    virtual ~RequestCompleteCommand() = default;
    // True when the request has its answer (a page, document, file or error document).
    virtual bool handleUtelvoTaskComplete(MagicContext& context) = 0;
    // "_message": the notice that the query's own template is missing from the bundle.
    static void addMissingTemplateNotice(MagicContext& context, const std::string& templatePath);
};

class ShowFormCommand : public RequestCompleteCommand {
public:
    bool handleUtelvoTaskComplete(MagicContext& context) override;
};

// A path that names no query but a template "<path>.tpt" of the driver's static directory: that
// template rendered as a page.
class ShowTemplateCommand : public RequestCompleteCommand {
public:
    bool handleUtelvoTaskComplete(MagicContext& context) override;
};

class ShowStaticDataCommand : public RequestCompleteCommand {
public:
    bool handleUtelvoTaskComplete(MagicContext& context) override;
};

class ShowQueryListCommand : public RequestCompleteCommand {
public:
    bool handleUtelvoTaskComplete(MagicContext& context) override;
    // The first of index.tpt, index.html, index.htm in the static directory.
    static bool defaultPageExists(const std::string& staticDir, const std::string& url, std::string& name);
};

class DeviceRequestSuccessCommand {
public:
    virtual ~DeviceRequestSuccessCommand() = default;
    virtual bool handleUtelvoTaskComplete(MagicContext& context, const std::shared_ptr<QueryInstance>& instance);
};

}  // namespace telvo
