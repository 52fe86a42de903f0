/*
 * Keeps the parsed device interfaces of a session and runs queries against them. The setters parse
 * XML into an immutable map of query models and swap it into a slot under the mutex; invoke()
 * picks the map for the URL's host, finds the query by its path and hands the model to a new
 * RpcInvoker. The lock covers only the slots, so neither parsing nor a device call holds it.
 */
#include "app/client/impl/utelvo/rpc_manager.h"

#include "app/client/impl/utelvo/parameter_instance.h"
#include "app/client/impl/utelvo/query_model_factory.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"
#include "util/http_utils.h"

namespace telvo {

TELVO_LOG_MODULE(BROWSER);

RpcManager::RpcManager(RpcSessionAccess session) : session_(std::move(session)) {}

RpcManager::Interface RpcManager::parse(const std::string& xml, std::string& errorMessage) {
    // Declared before the factory, which is given its address, so it is destroyed after it.
    FormattedErrorHandler handler;
    QueryModelFactory factory(&handler, xml);
    int code = Event::QUERY_MODEL_PARSE_ERROR;
    std::shared_ptr<QueryModelMap> found = factory.findAll(code);
    if (found && !found->empty()) return found;
    if (!handler.lines_.empty()) {
        errorMessage = "The following error(s) occurred: \n";
        for (const std::string& line : handler.lines_) errorMessage += "   " + line + "\n";
    } else {
        // An empty list of queries is reported like a failed file.
        if (code == Event::OK) code = Event::QUERY_MODEL_PARSE_ERROR;
        std::string header;
        std::string body;
        detailedMessage(code, header, body, "", Configuration::instance->urlSupport(false), "");
        errorMessage = header + ": " + body;
    }
    return nullptr;
}

bool RpcManager::setDefaultInterface(const std::string& xml, std::string& errorMessage) {
    // Parsed before locking. After the swap this variable holds the replaced interface, and being
    // declared before the guard it is released only once the mutex is free.
    Interface parsed = parse(xml, errorMessage);
    if (!parsed) return false;
    std::lock_guard<std::mutex> guard(interfacesMutex_);
    defaultInterface_.swap(parsed);
    return true;
}

bool RpcManager::setInterfaceForHost(const std::string& host, const std::string& xml, std::string& errorMessage) {
    Interface parsed = parse(xml, errorMessage);
    if (!parsed) return false;
    std::lock_guard<std::mutex> guard(interfacesMutex_);
    // A new host gets an empty slot that is filled at once. Since parsed is not empty here, no
    // stored entry is empty and hides the default.
    interfacesByHost_[host].swap(parsed);
    return true;
}

RpcManager::Interface RpcManager::findInterface(const std::string& host) const {
    std::lock_guard<std::mutex> guard(interfacesMutex_);
    const auto it = interfacesByHost_.find(host);
    // Returns a shared copy, so a running call keeps its interface when a setter replaces it. A
    // host's own interface is not merged with the default: a query missing there is not searched
    // further.
    return it != interfacesByHost_.end() ? it->second : defaultInterface_;
}

bool RpcManager::invoke(const std::string& url, std::string& json, int& error, std::string& errorMessage) {
    std::string host;
    std::string path;
    if (!HttpUtils::splitUrl(url, nullptr, &host, nullptr, &path, nullptr, nullptr, 0)) {
        error = Event::INVALID_URL;
        errorMessage = url;
        return false;
    }
    // Drops a single leading slash, so "/status.json" is looked up as "status.json".
    const std::string queryName = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    TLOG_TRACE << "Invoking [" << queryName << "] on " << host;

    const Interface queries = findInterface(host);
    if (!queries) {
        error = Event::RPC_INTERFACE_NOT_SET;
        errorMessage = host;
        return false;
    }
    const auto query = queries->find(queryName);
    if (query == queries->end()) {
        error = Event::QUERY_MODEL_NO_SUCH_REQUEST;
        errorMessage = queryName;
        return false;
    }
    // Gets the whole URL because the invoker extracts the host and the query string itself.
    RpcInvoker invoker(session_, query->second, url);
    const std::shared_ptr<QueryInstance> answer = invoker.invoke();
    if (!answer) {
        error = invoker.errorCode();
        errorMessage = invoker.errorMessage();
        return false;
    }
    json = answer->toJSON();
    return true;
}

}  // namespace telvo
