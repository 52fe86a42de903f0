#pragma once

// Finds the query models that device pages need: the one query a device URL names, or every query
// of the device as its installed driver bundle declares them. Also keeps a process-wide cache of
// models by device host and query name.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/client/impl/utelvo/query_model.h"

namespace telvo {

class MagicContext;

class UTelvoRequestHelper {
public:
    // False when the request has already been answered with the error document.
    static bool findQueryModel(MagicContext& context, std::shared_ptr<QueryModel>& model);
    // Reads and parses the query definition file of the URL's installed bundle afresh.
    static bool findAllQueryModels(const std::string& url, std::shared_ptr<QueryModelMap>& models, int& code,
                                   std::string& text);
    // As above for the request URL; on false the error document is the answer.
    static bool findAllQueryModels(MagicContext& context, std::shared_ptr<QueryModelMap>& models);

    static std::shared_ptr<QueryModel> findCachedQueryModel(const std::string& host, const std::string& name);
    static void addQueryModelToCache(const std::string& host, const std::string& name,
                                     std::shared_ptr<QueryModel> model);

private:
    static std::map<std::string, std::shared_ptr<QueryModel>>& modelCache();
    static std::mutex& cacheMutex();
};

}  // namespace telvo
