#pragma once

// The RPC operations of the client facade on one API session's RPC manager, after the facade has
// found the session. They answer the statuses of the C interface and the JSON error document.

#include <memory>
#include <string>

namespace telvo {

class RpcManager;
class SessionInterface;
struct ApiSession;

// The session's RPC manager, made on its first use; two first uses at once make one manager.
std::shared_ptr<RpcManager> rpcManagerOf(ApiSession& session);

// A null host sets the default interface. 0; or 26 with the error document of
// QUERY_MODEL_PARSE_ERROR in errorJson, 18 when errorJson is null.
int rpcSetInterfaceOn(RpcManager& rpc, const char* host, const char* definition, char** errorJson);
// 0 with the answer in json, or 26 with the error document of the call's event code.
int rpcInvokeOn(RpcManager& rpc, const std::string& url, char** json);

}  // namespace telvo
