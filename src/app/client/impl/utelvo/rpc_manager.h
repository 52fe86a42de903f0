#pragma once

// The RPC calls of one session: the device interfaces the application set (a default one and
// one per device host) and the call of a query named by a URL, answered as JSON.
//
//   RpcManager rpc(access);
//   rpc.setDefaultInterface(xml, message);
//   rpc.invoke("telvo://device1/status.json?id=3", json, error, message);

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/client/impl/utelvo/query_model.h"
#include "app/client/impl/utelvo/rpc_invoker.h"

namespace telvo {

class RpcManager {
public:
    typedef std::shared_ptr<const QueryModelMap> Interface;

    explicit RpcManager(RpcSessionAccess session);
    RpcManager(const RpcManager&) = delete;
    RpcManager& operator=(const RpcManager&) = delete;

    // On failure the interface in place stays and errorMessage says why.
    bool setDefaultInterface(const std::string& xml, std::string& errorMessage);
    bool setInterfaceForHost(const std::string& host, const std::string& xml, std::string& errorMessage);
    // The host's own interface, else the default one (possibly empty). Hosts compare byte by byte.
    Interface findInterface(const std::string& host) const;
    // Blocks for the whole call. On failure json is untouched, error holds an event code and
    // errorMessage a text for it.
    bool invoke(const std::string& url, std::string& json, int& error, std::string& errorMessage);

    // The parse step of the setters: the interface, or empty with errorMessage set.
    static Interface parse(const std::string& xml, std::string& errorMessage);

private:
    RpcSessionAccess session_;
    // Guards the two interface slots: calls read them while the application replaces them.
    mutable std::mutex interfacesMutex_;
    std::map<std::string, Interface> interfacesByHost_;
    Interface defaultInterface_;
};

}  // namespace telvo
