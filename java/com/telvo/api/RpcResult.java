package com.telvo.api;

/** The answer of an RPC call: the JSON text (or error text) and the status. */
public final class RpcResult {
    private final String text;
    private final int status;

    public RpcResult(String text, int status) {
        this.text = text;
        this.status = status;
    }

    /** The answer on success, the JSON error document on FAILED_WITH_JSON, else null. */
    public String getText() { return text; }

    public TelvoStatus getStatus() { return TelvoStatus.fromInteger(status); }

    public int getStatusCode() { return status; }
}
