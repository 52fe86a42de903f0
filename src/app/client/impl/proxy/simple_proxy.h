#pragma once

// One TCP tunnel of a session: a device connection from the session's tunnel connection pool and
// a listener on a loopback port whose clients are forwarded, each over a stream of its own, to a
// host and port as seen from the device. When the pool holds no open connection yet, run() asks
// the pool for one and returns: the listener starts when the pool's connect has made it, and the
// tunnel's progress shows through its state. stop() ends only this tunnel's own wait.

#include <cstdint>
#include <memory>
#include <string>

namespace telvo {

class SessionInterface;
class SimpleProxyImpl;

class SimpleProxy {
public:
    SimpleProxy(const std::shared_ptr<SessionInterface>& session, uint16_t localPort, const std::string& host,
                const std::string& remoteHost, int remotePort);
    ~SimpleProxy();
    SimpleProxy(const SimpleProxy&) = delete;
    SimpleProxy& operator=(const SimpleProxy&) = delete;

    // False only when the session is not logged in.
    bool run();
    // Stops the tunnel: no listener afterwards, the workers stopped. Always true.
    bool stop();
    // A telvo_tunnel_state value.
    int getProxyState();
    int getLastError();
    int getPort();
    std::string getHost();
    // 1 connecting, 0 listener started, 2 failed.
    int getInitialConnectionStatus();
    // Apply to the streams the tunnel's workers open from now on.
    void setStreamRecvWindowSize(uint16_t size);
    void setStreamSendWindowSize(uint16_t size);

private:
    std::shared_ptr<SimpleProxyImpl> impl_;
};

}  // namespace telvo
