#pragma once

// One TCP tunnel of a session: a device connection from the session's tunnel connection pool and
// a listener on a loopback port whose clients are forwarded, each over a stream of its own, to a
// host and port as seen from the device. When the pool holds no open connection yet, run() starts
// the tunnel's "SimpleProxy" thread, which connects in the background; the tunnel's progress
// shows through its state. stop() aborts that connect and joins the thread.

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
    // Stops the tunnel: no listener afterwards, the workers stopped, the thread joined. Always true.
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
