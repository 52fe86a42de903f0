package com.telvo.api;

/** Bytes read from a stream and the status of the read. */
public final class StreamReadResult {
    private final byte[] data;
    private final int status;

    public StreamReadResult(byte[] data, int status) {
        this.data = data;
        this.status = status;
    }

    /** The bytes read; null unless the status is OK. */
    public byte[] getData() { return data; }

    public TelvoStatus getStatus() { return TelvoStatus.fromInteger(status); }

    public int getStatusCode() { return status; }
}
