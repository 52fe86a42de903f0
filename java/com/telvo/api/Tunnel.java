package com.telvo.api;

/** A tunnel of the library, or the status of the call that failed to open one. */
public final class Tunnel {
    // Carries the native handle; only the native side looks at it.
    private final Object handle;
    private final int status;

    public Tunnel(Object handle, int status) {
        this.handle = handle;
        this.status = status;
    }

    /** The handle carrier; null when opening failed. */
    public Object getHandle() { return handle; }

    /** The status of the call that opened the tunnel. */
    public TelvoStatus getStatus() { return TelvoStatus.fromInteger(status); }

    public int getStatusCode() { return status; }
}
