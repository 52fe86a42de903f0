package com.telvo.api;

/**
 * The library's C interface for Java. Each method forwards to the C function of the same name in
 * libtelvo_client_api_jni, which is loaded when this class is first used: from the file named by
 * the system property "telvo.library" when it is set, else by System.loadLibrary (java.library.path).
 *
 * Strings cross as standard UTF-8. A String holding the character U+0000 cannot be handed to the C
 * interface and is refused with ILLEGAL_PARAMETER. A null handle object (or one whose open failed)
 * is answered with the C interface's status for an unknown handle.
 */
public final class TelvoCApiWrapper {
    static {
        String path = System.getProperty("telvo.library");
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("telvo_client_api_jni");
        }
    }

    private TelvoCApiWrapper() {}

    // Start-up, shutdown and settings.
    public static native TelvoStatus telvoStartup(String homeDir);
    public static native TelvoStatus telvoSetStaticResourceDir(String dir);
    public static native TelvoStatus telvoInstallDefaultStaticResources(String dir);
    public static native TelvoStatus telvoShutdown();
    public static native TelvoStatus telvoSetOption(String name, String value);

    // Sessions.
    public static native Session telvoOpenSession(String profileId, String password);
    public static native Session telvoOpenSessionBare();
    public static native TelvoStatus telvoCloseSession(Session session);
    public static native TelvoStatus telvoSetBasestationAuthJson(String json, Session session);
    public static native String telvoGetSessionToken(Session session);

    // Device RPC and URLs.
    public static native RpcResult telvoRpcSetDefaultInterface(String definition, Session session);
    public static native RpcResult telvoRpcSetInterface(String host, String definition, Session session);
    public static native RpcResult telvoRpcInvoke(String url, Session session);
    public static native UrlResult telvoFetchUrl(String url, Session session);
    public static native UrlResult telvoSubmitPostData(String url, byte[] postData, String postDataType,
                                                       Session session);

    // Profiles and accounts.
    public static native TelvoStatus telvoCreateProfile(String email, String password);
    public static native TelvoStatus telvoCreateSelfSignedProfile(String profileId, String password);
    public static native TelvoStatus telvoRemoveProfile(String profileId);
    /** Writes the profile's 16-byte fingerprint into the first 16 bytes of fingerprint (at least 16 long). */
    public static native TelvoStatus telvoGetFingerprint(String profileId, byte[] fingerprint);
    public static native TelvoStatus telvoSignup(String email, String password);
    public static native TelvoStatus telvoResetAccountPassword(String email);

    // Network and devices.
    public static native TelvoStatus telvoProbeNetwork(int timeoutMs, String host);
    public static native String[] telvoGetProtocolPrefixes();
    public static native String[] telvoGetCertificates();
    public static native String[] telvoGetLocalDevices();

    // Tunnels.
    public static native Tunnel telvoTunnelOpenTcp(int localPort, String deviceId, String remoteHost, int remotePort,
                                                   Session session);
    public static native TelvoStatus telvoTunnelClose(Tunnel tunnel);
    public static native TunnelInfoResult telvoTunnelInfo(Tunnel tunnel);

    // Streams.
    public static native Stream telvoStreamOpen(String deviceId, Session session);
    public static native TelvoStatus telvoStreamClose(Stream stream);
    public static native StreamReadResult telvoStreamRead(Stream stream);
    public static native TelvoStatus telvoStreamWrite(byte[] data, Stream stream);
    public static native TelvoConnectionType telvoStreamConnectionType(Stream stream);
    public static native TelvoStatus telvoStreamSetOption(int option, byte[] value, Stream stream);

    // Version.
    public static native String telvoVersion();
    public static native String telvoVersionString();
}
