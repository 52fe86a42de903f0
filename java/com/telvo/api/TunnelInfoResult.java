package com.telvo.api;

/** What a tunnel reports about itself. */
public final class TunnelInfoResult {
    private final int version;
    private final int state;
    private final int lastError;
    private final int localPort;
    private final int status;

    public TunnelInfoResult(int version, int state, int lastError, int localPort, int status) {
        this.version = version;
        this.state = state;
        this.lastError = lastError;
        this.localPort = localPort;
        this.status = status;
    }

    public int getVersion() { return version; }

    /** The tunnel state: -1 closed, 0 connecting, 1 disconnected, 2 unknown, 3 local, 4 peer to peer, 5 relay, 6 relay micro. */
    public int getState() { return state; }

    /** The event code of the tunnel's last error, 0 when none. */
    public int getLastError() { return lastError; }

    /** The local TCP port the tunnel listens on. */
    public int getLocalPort() { return localPort; }

    /** The status of the state query. */
    public TelvoStatus getStatus() { return TelvoStatus.fromInteger(status); }

    public int getStatusCode() { return status; }
}
