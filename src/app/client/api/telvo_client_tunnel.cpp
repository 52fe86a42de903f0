/*
 * Opens, inspects, tunes and closes TCP tunnels, each backed by a SimpleProxy that the
 * TunnelContainer files under a numeric handle. An open gets the session from the facade, checks
 * the ports and remote host, starts the proxy and only then adds it to the container. The other
 * handle operations check start-up, look the proxy up and work on their own shared reference,
 * outside the container's mutex. Shutdown stops and forgets whatever tunnels are left.
 */
#include "app/client/api/telvo_client_tunnel.h"

#include <cstring>
#include <random>
#include <string>

#include "app/client/api/telvo_client_api_singleton.h"
#include "app/client/api/telvo_client_facade.h"
#include "app/client/impl/proxy/local_proxy_worker.h"
#include "app/client/impl/proxy/simple_proxy.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/util.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

std::shared_ptr<TelvoClientFacade> tunnelFacade() { return TelvoClientApiSingleton<TelvoClientFacade>::accessInstance(false); }

bool tunnelsStarted() {
    const std::shared_ptr<TelvoClientFacade> f = tunnelFacade();
    return f && f->isInitialized();
}

// Numbering starts at a random 32-bit value, so handles usually differ from one run of the program
// to the next.
uintptr_t firstHandle() {
    std::random_device device;
    return static_cast<uintptr_t>(static_cast<uint32_t>(device()));
}

const void* printable(telvo_opaque_tunnel* handle) { return static_cast<const void*>(handle); }

}  // namespace

uintptr_t TunnelContainer::lastHandle_ = firstHandle();

// Returns null for an unknown handle. The returned reference keeps the proxy alive even if another
// thread erases the handle meanwhile.
std::shared_ptr<SimpleProxy> TunnelContainer::lookup(telvo_opaque_tunnel* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = tunnels_.find(reinterpret_cast<uintptr_t>(handle));
    return it == tunnels_.end() ? nullptr : it->second;
}

telvo_opaque_tunnel* TunnelContainer::add(const std::shared_ptr<SimpleProxy>& proxy) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The search begins just after the last handle issued. With 41 issued last, the next is 42, or
    // 43 if 42 is still open; after the largest value the sum wraps to 0, which is skipped, giving
    // 1 if that is free.
    uintptr_t handle = lastHandle_ + 1;
    // 0 would read as no tunnel at all.
    while (handle == 0 || tunnels_.count(handle) != 0) ++handle;
    lastHandle_ = handle;
    tunnels_[handle] = proxy;
    return reinterpret_cast<telvo_opaque_tunnel*>(handle);
}

// Only forgets the handle; stopping the proxy is up to the caller. An unknown handle is ignored.
void TunnelContainer::erase(telvo_opaque_tunnel* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    tunnels_.erase(reinterpret_cast<uintptr_t>(handle));
}

void TunnelContainer::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stops the proxies with the mutex held, so a lookup or add from another thread waits until
    // all of them have been stopped.
    for (auto& entry : tunnels_) entry.second->stop();
    tunnels_.clear();
}

TelvoClientTunnel::TelvoClientTunnel() = default;

TelvoClientTunnel::~TelvoClientTunnel() = default;

int TelvoClientTunnel::tunnelOpenTcp(telvo_opaque_tunnel** tunnel, telvo_opaque_handle* session, int localPort,
                                     const char* deviceHost, const char* remoteHost, int remotePort) {
    const std::shared_ptr<TelvoClientFacade> f = tunnelFacade();
    if (!f) return TELVO_NOT_STARTED;
    std::shared_ptr<SessionInterface> found;
    const int status = f->getActiveSession(session, found);
    if (status != TELVO_OK) return status;
    // A null remote host is passed on as an empty string, and validRemoteEndpoint decides whether
    // that is acceptable with the given port.
    const std::string remote = remoteHost != nullptr ? remoteHost : "";
    // A port cut to 16 bits would listen, or connect, somewhere the caller did not ask for; a
    // blank or line feed in the host would add fields to the tunnel command line or end it.
    if (localPort < 0 || localPort > 65535 || !LocalProxyWorker::validRemoteEndpoint(remote, remotePort)) {
        return TELVO_ILLEGAL_PARAMETER;
    }
    // Blanks and line ends around the device name are removed first, so that a padded URL can
    // still be parsed. If no host can be extracted, the trimmed text itself names the device.
    std::string host = strip(deviceHost, " \t\r\n");
    std::string fromUrl;
    if (HttpUtils::extractHostFromUrl(host, fromUrl)) host = fromUrl;
    auto proxy = std::make_shared<SimpleProxy>(found, static_cast<uint16_t>(localPort), host, remote, remotePort);
    // The proxy must be running before it gets a handle; one that fails to start is dropped here
    // and *tunnel stays unwritten.
    if (!proxy->run()) {
        TLOG_WARN << "Could not start proxy";
        return TELVO_FAILED;
    }
    telvo_opaque_tunnel* const handle = tunnels_.add(proxy);
    *tunnel = handle;
    TLOG_INFO << "Opened tunnel to " << deviceHost << " on session handle " << static_cast<const void*>(session)
              << ", resulting tunnel handle " << printable(handle);
    return TELVO_OK;
}

int TelvoClientTunnel::tunnelInfo(telvo_opaque_tunnel* tunnel, telvo_tunnel_info_selector selector, size_t size,
                                  void* buffer) {
    if (!tunnelsStarted()) return TELVO_NOT_STARTED;
    const std::shared_ptr<SimpleProxy> proxy = tunnels_.lookup(tunnel);
    if (!proxy) return TELVO_INVALID_TUNNEL;
    // The port is answered as 16 bits and the other selectors as 32. value and length record which
    // of the two variables is to be copied out.
    int32_t value32 = 0;
    uint16_t value16 = 0;
    const void* value = &value32;
    size_t length = sizeof value32;
    switch (static_cast<int>(selector)) {
    case TELVO_TUNNEL_INFO_VERSION: value32 = 1; break;
    case TELVO_TUNNEL_INFO_STATE: value32 = proxy->getProxyState(); break;
    case TELVO_TUNNEL_INFO_LAST_ERROR: value32 = proxy->getLastError(); break;
    case TELVO_TUNNEL_INFO_PORT:
        value16 = static_cast<uint16_t>(proxy->getPort());
        value = &value16;
        length = sizeof value16;
        break;
    // An unknown selector is refused even without a buffer, so a call with a null buffer can test
    // whether a selector is supported.
    default: return TELVO_ILLEGAL_PARAMETER;
    }
    if (buffer == nullptr || size == 0) return TELVO_OK;
    // A buffer may be larger than the value but not smaller: the state needs 4 bytes, the port 2.
    // For a port read into 4 bytes, the whole buffer is zeroed and the first 2 bytes are filled,
    // which on a little-endian machine reads as the same number in a 32-bit integer.
    if (size < length) return TELVO_ILLEGAL_PARAMETER;
    if (size > length) std::memset(buffer, 0, size);
    std::memcpy(buffer, value, length);
    return TELVO_OK;
}

// Common body of the two window setters; receive selects the direction. The handle is checked
// before the size, so a bad handle with a bad size answers TELVO_INVALID_TUNNEL.
int TelvoClientTunnel::setWindow(telvo_opaque_tunnel* tunnel, int windowSize, bool receive) {
    if (!tunnelsStarted()) return TELVO_NOT_STARTED;
    const std::shared_ptr<SimpleProxy> proxy = tunnels_.lookup(tunnel);
    if (!proxy) {
        TLOG_WARN << "Invalid tunnel handle " << printable(tunnel);
        return TELVO_INVALID_TUNNEL;
    }
    // Cut to 16 bits, -1 would become the largest window and 70000 a small one.
    if (windowSize < 0 || windowSize > 65535) return TELVO_ILLEGAL_PARAMETER;
    if (receive) {
        proxy->setStreamRecvWindowSize(static_cast<uint16_t>(windowSize));
    } else {
        proxy->setStreamSendWindowSize(static_cast<uint16_t>(windowSize));
    }
    return TELVO_OK;
}

int TelvoClientTunnel::tunnelSetRecvWindowSize(telvo_opaque_tunnel* tunnel, int windowSize) {
    return setWindow(tunnel, windowSize, true);
}

int TelvoClientTunnel::tunnelSetSendWindowSize(telvo_opaque_tunnel* tunnel, int windowSize) {
    return setWindow(tunnel, windowSize, false);
}

int TelvoClientTunnel::tunnelClose(telvo_opaque_tunnel* tunnel) {
    if (!tunnelsStarted()) return TELVO_NOT_STARTED;
    const std::shared_ptr<SimpleProxy> proxy = tunnels_.lookup(tunnel);
    if (!proxy) {
        TLOG_WARN << "Invalid tunnel handle " << printable(tunnel);
        return TELVO_INVALID_TUNNEL;
    }
    TLOG_TRACE << "Closing tunnel " << printable(tunnel);
    // Runs without the container's mutex, so other tunnels stay usable while this one stops. The
    // handle is erased only afterwards and can still be looked up until then.
    proxy->stop();
    tunnels_.erase(tunnel);
    TLOG_INFO << "Closed tunnel " << printable(tunnel);
    return TELVO_OK;
}

// Unlike the calls above, this does not ask whether the library is started, so it works at
// whatever point of shutdown it is called. Handle numbering is not reset and goes on from the last
// one issued.
void TelvoClientTunnel::clear() { tunnels_.clear(); }

}  // namespace telvo
