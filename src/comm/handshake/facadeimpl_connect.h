#pragma once

// The four messages of the connect handshake. Each class builds its message from a context or
// checks a received packet against one; a checked message is valid only when every check passed.

#include <cstdint>
#include <memory>
#include <string>

#include "comm/handshake/facade.h"
#include "comm/packet/peercapability.h"
#include "util/ipxdata.h"

namespace telvo {

class FacadeContext;
class FacadeContextConnect;
class FacadeContextCP_SP;
class FacadeContextSP_CP;
class Payload;

namespace connect_labels {
// Fed without a terminating NUL.
extern const char CLIENT_MARKER[41];  // 40 bytes: first NONCE of the signed payload
extern const char CLIENT_LABEL[13];   // ends the connect request hash
extern const char SERVER_LABEL[13];   // ends the connect response hash
}  // namespace connect_labels

// The capability set a party announces (type 0).
PeerCapability createCapability(bool async, int p2pEncryption, bool clU, uint32_t group, bool udp, uint16_t cryptoCode);

// CP_REQ_SP request.
class FacadeImplCPRequireReq : public FacadeImpl {
public:
    FacadeImplCPRequireReq(FacadeContextConnect& context, uint8_t idType, const std::string& deviceId);
    FacadeImplCPRequireReq(const std::shared_ptr<Packet>& packet, FacadeContext& context);
};

// CP_REQ_SP response.
class FacadeImplCPRequireRsp : public FacadeImpl {
public:
    FacadeImplCPRequireRsp(const std::shared_ptr<Packet>& packet, FacadeContext& context);
    FacadeImplCPRequireRsp(FacadeContextSP_CP& context, const std::shared_ptr<Facade>& request);
};

// CP_CONN_SP request.
class FacadeImplCPConnectReq : public FacadeImpl {
public:
    FacadeImplCPConnectReq(FacadeContextCP_SP& context, const std::shared_ptr<Facade>& response, const IPXdata& ownIpx);
    FacadeImplCPConnectReq(const std::shared_ptr<Packet>& packet, FacadeContext& context);
};

// CP_CONN_SP response.
class FacadeImplCPConnectRsp : public FacadeImpl {
public:
    FacadeImplCPConnectRsp(const std::shared_ptr<Packet>& packet, FacadeContext& context);
    FacadeImplCPConnectRsp(FacadeContextSP_CP& context, const std::shared_ptr<Packet>& request, const IPXdata& ownIpx);
    // The response carried a CRYPTO payload and its hash verified.
    bool verified() const { return verified_; }

private:
    bool verified_ = false;
};

}  // namespace telvo
