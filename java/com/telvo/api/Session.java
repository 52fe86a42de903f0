package com.telvo.api;

/** A session of the library, or the status of the call that failed to open one. */
public final class Session {
    // Carries the native handle; only the native side looks at it.
    private final Object handle;
    private final int status;

    public Session(Object handle, int status) {
        this.handle = handle;
        this.status = status;
    }

    /** The handle carrier; null when opening failed. */
    public Object getHandle() { return handle; }

    /** The status of the call that opened the session. */
    public TelvoStatus getStatus() { return TelvoStatus.fromInteger(status); }

    public int getStatusCode() { return status; }
}
