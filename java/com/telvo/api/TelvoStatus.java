package com.telvo.api;

/** Status codes of the library; the numbers are those of the C interface. */
public enum TelvoStatus {
    OK(0),
    NO_PROFILE(1),
    CONFIG_UNREADABLE(2),
    NOT_STARTED(3),
    INVALID_SESSION(4),
    CERT_UNREADABLE(5),
    KEY_PASSWORD_WRONG(6),
    PORTAL_LOGIN_FAILED(7),
    CERT_SIGNING_FAILED(8),
    CERT_SAVING_FAILED(9),
    EMAIL_IN_USE(10),
    EMAIL_INVALID(11),
    NO_NETWORK(12),
    CONNECT_FAILED(13),
    STREAMING_UNSUPPORTED(14),
    INVALID_STREAM(15),
    DATA_PENDING(16),
    BUFFER_FULL(17),
    FAILED(18),
    INVALID_TUNNEL(19),
    ILLEGAL_PARAMETER(20),
    INVALID_RESOURCE(21),
    INVALID_STREAM_OPTION(22),
    INVALID_STREAM_OPTION_ARGUMENT(23),
    ABORTED(24),
    STREAM_CLOSED(25),
    FAILED_WITH_JSON(26);

    private final int code;

    TelvoStatus(int code) { this.code = code; }

    /** The numeric status code. */
    public int getCode() { return code; }

    /** The constant for a status code; FAILED for a code this version does not know. */
    public static TelvoStatus fromInteger(int code) {
        for (TelvoStatus s : values()) {
            if (s.code == code) return s;
        }
        return FAILED;
    }
}
