package com.telvo.api;

/** A fetched document: its bytes, its MIME type and the status. */
public final class UrlResult {
    private final byte[] data;
    private final String mimeType;
    private final int status;

    public UrlResult(byte[] data, String mimeType, int status) {
        this.data = data;
        this.mimeType = mimeType;
        this.status = status;
    }

    /** The document; null unless the status is OK. */
    public byte[] getData() { return data; }

    /** The MIME type; null unless the status is OK. */
    public String getMimeType() { return mimeType; }

    public TelvoStatus getStatus() { return TelvoStatus.fromInteger(status); }

    public int getStatusCode() { return status; }
}
