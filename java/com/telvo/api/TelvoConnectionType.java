package com.telvo.api;

/** How a stream reaches its device. */
public enum TelvoConnectionType {
    /** No connection type could be read (the stream is not known, for example). */
    NONE(-1),
    LOCAL(0),
    PEER_TO_PEER(1),
    RELAY(2),
    UNKNOWN(3),
    RELAY_MICRO(4);

    private final int code;

    TelvoConnectionType(int code) { this.code = code; }

    public int getCode() { return code; }

    /** The constant for a connection-type code; UNKNOWN for a code this version does not know. */
    public static TelvoConnectionType fromInteger(int code) {
        for (TelvoConnectionType t : values()) {
            if (t.code == code) return t;
        }
        return UNKNOWN;
    }
}
