package com.telvo.api;

/** A stream of the library, or the status of the call that failed to open one. */
public final class Stream {
    // Carries the native handle; only the native side looks at it.
    private final Object handle;
    private final int status;

    public Stream(Object handle, int status) {
        this.handle = handle;
        this.status = status;
    }

    /** The handle carrier; null when opening failed. */
    public Object getHandle() { return handle; }

    /** The status of the call that opened the stream. */
    public TelvoStatus getStatus() { return TelvoStatus.fromInteger(status); }

    public int getStatusCode() { return status; }
}
