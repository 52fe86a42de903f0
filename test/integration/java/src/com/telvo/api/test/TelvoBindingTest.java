package com.telvo.api.test;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import com.telvo.api.RpcResult;
import com.telvo.api.Session;
import com.telvo.api.Stream;
import com.telvo.api.StreamReadResult;
import com.telvo.api.TelvoCApiWrapper;
import com.telvo.api.TelvoConnectionType;
import com.telvo.api.TelvoStatus;
import com.telvo.api.Tunnel;
import com.telvo.api.TunnelInfoResult;
import com.telvo.api.UrlResult;
import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Collectors;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Every native of the wrapper with good arguments and with null or bad ones, in a library started
 * on a temporary home. Runs under -Xcheck:jni: the run fails on any JNI warning.
 */
public class TelvoBindingTest {
    // A profile id with a character outside the Basic Multilingual Plane (U+1F600, four bytes of UTF-8).
    static final String PROFILE = "user\uD83D\uDE00@example.org";
    static final String PASSWORD = "pw\u00E9\uD83D\uDE00";
    static final String QUERIES = "<utelvo_queries><query id=\"258\" name=\"status.json\"><request>"
            + "<parameter name=\"a\" type=\"uint16\"/></request><response><parameter name=\"a\" type=\"uint16\"/>"
            + "</response></query></utelvo_queries>";

    static Path home;
    static RpcResult beforeStartup;

    @BeforeClass
    public static void startUp() throws IOException {
        beforeStartup = TelvoCApiWrapper.telvoRpcInvoke("telvo://127.0.0.1/status.json?a=1", null);
        home = Files.createTempDirectory("telvo-java");
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoStartup(home.resolve("data").toString()));
    }

    @AfterClass
    public static void shutDown() throws IOException {
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoShutdown());
        try (java.util.stream.Stream<Path> walk = Files.walk(home)) {
            walk.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
        }
    }

    static boolean isolated() { return "1".equals(System.getProperty("telvo.test.isolated")); }

    @Test
    public void versionAsTextAndAsString() {
        assertEquals("4.4", TelvoCApiWrapper.telvoVersion());
        String text = TelvoCApiWrapper.telvoVersionString();
        assertNotNull(text);
        assertTrue(text, text.startsWith("4.4"));
    }

    @Test
    public void callsBeforeStartupAndAfterShutdownAnswerNotStarted() {
        assertNull(beforeStartup.getText());
        assertEquals(TelvoStatus.NOT_STARTED, beforeStartup.getStatus());

        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoShutdown());
        Session bare = TelvoCApiWrapper.telvoOpenSessionBare();
        assertEquals(TelvoStatus.NOT_STARTED, bare.getStatus());
        assertNull(bare.getHandle());
        assertNull(TelvoCApiWrapper.telvoGetCertificates());
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoStartup(home.resolve("data").toString()));
        Session again = TelvoCApiWrapper.telvoOpenSessionBare();
        assertEquals(TelvoStatus.OK, again.getStatus());
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoCloseSession(again));
    }

    @Test
    public void optionsAndStaticResources() throws IOException {
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoSetOption("sessionCleanupThreads", "2"));
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoSetOption("nonsense", "1"));
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoSetOption(null, "1"));
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoSetOption("sessionCleanupThreads", null));

        Path resources = Files.createDirectories(home.resolve("resources"));
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoInstallDefaultStaticResources(resources.toString()));
        try (java.util.stream.Stream<Path> files = Files.walk(resources)) {
            assertTrue("no resource was installed", files.anyMatch(Files::isRegularFile));
        }
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoSetStaticResourceDir(resources.toString()));
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoSetStaticResourceDir(null));
    }

    @Test
    public void stringsHoldingNulAreRefusedNotCutShort() {
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER,
                TelvoCApiWrapper.telvoSetOption("sessionCleanupThreads", "2\u0000junk"));
        Session s = TelvoCApiWrapper.telvoOpenSession(PROFILE + "\u0000", PASSWORD);
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, s.getStatus());
        assertNull(s.getHandle());
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoRemoveProfile("a\u0000b"));
        RpcResult r = TelvoCApiWrapper.telvoRpcInvoke("telvo://127.0.0.1/x\u0000y", null);
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, r.getStatus());
        assertNull(r.getText());
    }

    // A surrogate without its pair has no UTF-8 form: the string is refused as a whole, never
    // passed on with a replacement character in its place.
    @Test
    public void stringsHoldingUnpairedSurrogatesAreRefused() {
        String[] malformed = {"lone\uD800x@example.org", "lone\uDC00x@example.org", "end\uD83D",
                              "\uDE00\uD83Dreversed@example.org"};
        for (String id : malformed) {
            assertEquals(id, TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoCreateSelfSignedProfile(id, PASSWORD));
            assertEquals(id, TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoRemoveProfile(id));
            RpcResult r = TelvoCApiWrapper.telvoRpcInvoke("telvo://127.0.0.1/" + id, null);
            assertEquals(id, TelvoStatus.ILLEGAL_PARAMETER, r.getStatus());
            assertNull(r.getText());
        }
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER,
                TelvoCApiWrapper.telvoCreateSelfSignedProfile("lone@example.org", "pw\uD800"));
        Session s = TelvoCApiWrapper.telvoOpenSession(PROFILE, "pw\uDFFF");
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, s.getStatus());
        assertNull(s.getHandle());
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoSetOption("sessionCleanupThreads", "2\uD800"));
        // No profile was made under the text with a replacement in place of the surrogate.
        List<String> ids = Arrays.asList(TelvoCApiWrapper.telvoGetCertificates());
        for (String id : ids) {
            assertFalse(ids.toString(), id.startsWith("lone"));
        }
    }

    @Test
    public void selfSignedProfileWithNonBmpIdRoundTripsAndOpensASession() {
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoCreateSelfSignedProfile(PROFILE, PASSWORD));
        try {
            List<String> ids = Arrays.asList(TelvoCApiWrapper.telvoGetCertificates());
            assertTrue(ids.toString(), ids.contains(PROFILE));

            byte[] fingerprint = new byte[20];
            Arrays.fill(fingerprint, (byte) 0x55);
            assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoGetFingerprint(PROFILE, fingerprint));
            assertFalse(Arrays.equals(new byte[16], Arrays.copyOf(fingerprint, 16)));
            assertEquals("bytes past the 16 of the fingerprint stay", 0x55, fingerprint[16]);

            byte[] shortArray = new byte[15];
            assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoGetFingerprint(PROFILE, shortArray));
            assertArrayEquals(new byte[15], shortArray);
            assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoGetFingerprint(PROFILE, null));
            byte[] untouched = new byte[16];
            assertTrue(TelvoStatus.OK != TelvoCApiWrapper.telvoGetFingerprint("nobody@example.org", untouched));
            assertArrayEquals(new byte[16], untouched);

            Session wrong = TelvoCApiWrapper.telvoOpenSession(PROFILE, "not the password");
            assertEquals(TelvoStatus.KEY_PASSWORD_WRONG, wrong.getStatus());
            assertNull(wrong.getHandle());
            assertEquals(TelvoStatus.INVALID_SESSION, TelvoCApiWrapper.telvoCloseSession(wrong));

            Session session = TelvoCApiWrapper.telvoOpenSession(PROFILE, PASSWORD);
            assertEquals(TelvoStatus.OK, session.getStatus());
            Object carrier = session.getHandle();
            assertTrue(carrier instanceof ByteBuffer);
            assertTrue(((ByteBuffer) carrier).isDirect());
            assertEquals(8, ((ByteBuffer) carrier).capacity());
            assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoSetBasestationAuthJson("{\"user\":\"x\"}", session));
            assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoCloseSession(session));
            assertEquals(TelvoStatus.INVALID_SESSION, TelvoCApiWrapper.telvoCloseSession(session));
        } finally {
            assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoRemoveProfile(PROFILE));
        }
        assertFalse(Arrays.asList(TelvoCApiWrapper.telvoGetCertificates()).contains(PROFILE));
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoCreateSelfSignedProfile(null, PASSWORD));
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoRemoveProfile(null));
    }

    @Test
    public void interfaceDefinitionsAndTheSessionToken() {
        Session session = TelvoCApiWrapper.telvoOpenSessionBare();
        assertEquals(TelvoStatus.OK, session.getStatus());
        try {
            RpcResult good = TelvoCApiWrapper.telvoRpcSetDefaultInterface(QUERIES, session);
            assertEquals(TelvoStatus.OK, good.getStatus());
            assertNull(good.getText());
            RpcResult bad = TelvoCApiWrapper.telvoRpcSetDefaultInterface("<utelvo_queries><query", session);
            assertEquals(TelvoStatus.FAILED_WITH_JSON, bad.getStatus());
            assertNotNull(bad.getText());
            assertTrue(bad.getText(), bad.getText().startsWith("{"));
            assertEquals(TelvoStatus.OK,
                    TelvoCApiWrapper.telvoRpcSetInterface("127.0.0.1", QUERIES, session).getStatus());
            assertEquals(TelvoStatus.FAILED_WITH_JSON,
                    TelvoCApiWrapper.telvoRpcSetInterface("127.0.0.1", "<x", session).getStatus());
            assertEquals(TelvoStatus.ILLEGAL_PARAMETER,
                    TelvoCApiWrapper.telvoRpcSetDefaultInterface(null, session).getStatus());
            String token = TelvoCApiWrapper.telvoGetSessionToken(session);
            assertNotNull(token);
            assertTrue(token, !token.isEmpty() && token.length() <= 64);
            assertEquals(token, TelvoCApiWrapper.telvoGetSessionToken(session));
        } finally {
            assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoCloseSession(session));
        }
    }

    @Test
    public void pagesAndPostsOfTheLibraryItself() {
        Session session = TelvoCApiWrapper.telvoOpenSessionBare();
        assertEquals(TelvoStatus.OK, session.getStatus());
        try {
            // A binary document (NUL bytes from its eighth byte on) arrives intact with its MIME type.
            UrlResult image = TelvoCApiWrapper.telvoFetchUrl("telvo://self/show_image?name=logo.png", session);
            assertEquals(TelvoStatus.OK, image.getStatus());
            assertEquals("image/png", image.getMimeType());
            assertArrayEquals(new byte[] {(byte) 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0},
                    Arrays.copyOf(image.getData(), 10));

            UrlResult page = TelvoCApiWrapper.telvoFetchUrl("telvo://self/show_error?event=2000042", session);
            assertEquals(TelvoStatus.OK, page.getStatus());
            assertEquals("text/html", page.getMimeType());
            assertTrue(new String(page.getData(), StandardCharsets.UTF_8).contains("(2000042)"));

            UrlResult posted = TelvoCApiWrapper.telvoSubmitPostData("telvo://self/show_error?event=1",
                    "event=2000039&details=posted".getBytes(StandardCharsets.UTF_8),
                    "application/x-www-form-urlencoded", session);
            assertEquals(TelvoStatus.OK, posted.getStatus());
            assertTrue(new String(posted.getData(), StandardCharsets.UTF_8).contains("(2000039)"));
            assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoSubmitPostData("telvo://self/show_error?event=2000002",
                    null, "application/x-www-form-urlencoded", session).getStatus());

            UrlResult missing = TelvoCApiWrapper.telvoFetchUrl("telvo://self/show_template?name=../../x", session);
            assertEquals(TelvoStatus.FAILED, missing.getStatus());
            assertNull(missing.getData());
            assertNull(missing.getMimeType());
            assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoFetchUrl(null, session).getStatus());
        } finally {
            assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoCloseSession(session));
        }
    }

    @Test
    public void nullAndUnknownHandlesAnswerTheUnregisteredHandleStatus() {
        Session[] sessions = {null, new Session(null, 0), new Session("not a carrier", 0),
                              new Session(ByteBuffer.allocateDirect(8), 0), new Session(ByteBuffer.allocate(8), 0)};
        for (Session s : sessions) {
            String which = s == null ? "null" : String.valueOf(s.getHandle());
            assertEquals(which, TelvoStatus.INVALID_SESSION, TelvoCApiWrapper.telvoCloseSession(s));
            assertEquals(which, TelvoStatus.INVALID_SESSION, TelvoCApiWrapper.telvoSetBasestationAuthJson("{}", s));
            RpcResult r = TelvoCApiWrapper.telvoRpcInvoke("telvo://127.0.0.1/status.json?a=1", s);
            assertEquals(which, TelvoStatus.INVALID_SESSION, r.getStatus());
            assertNull(r.getText());
            assertEquals(which, TelvoStatus.INVALID_SESSION,
                    TelvoCApiWrapper.telvoRpcSetDefaultInterface(QUERIES, s).getStatus());
            assertEquals(which, TelvoStatus.INVALID_SESSION,
                    TelvoCApiWrapper.telvoRpcSetInterface("127.0.0.1", QUERIES, s).getStatus());
            // Fetches and tunnels answer with the status their C functions give today.
            UrlResult u = TelvoCApiWrapper.telvoFetchUrl("telvo://127.0.0.1/index.html", s);
            assertNotEquals(which, TelvoStatus.OK, u.getStatus());
            assertNull(u.getData());
            assertNull(u.getMimeType());
            UrlResult p = TelvoCApiWrapper.telvoSubmitPostData("telvo://127.0.0.1/form", new byte[] {1, 0, 2},
                    "application/octet-stream", s);
            assertNotEquals(which, TelvoStatus.OK, p.getStatus());
            assertNull(p.getData());
            assertNull(TelvoCApiWrapper.telvoGetSessionToken(s));
            Tunnel t = TelvoCApiWrapper.telvoTunnelOpenTcp(0, "127.0.0.1", "localhost", 80, s);
            assertNotEquals(which, TelvoStatus.OK, t.getStatus());
            assertNull(t.getHandle());
            Stream st = TelvoCApiWrapper.telvoStreamOpen("127.0.0.1", s);
            assertEquals(which, TelvoStatus.INVALID_SESSION, st.getStatus());
            assertNull(st.getHandle());
        }

        Tunnel[] tunnels = {null, new Tunnel(null, 19), new Tunnel(ByteBuffer.allocateDirect(8), 0)};
        for (Tunnel t : tunnels) {
            // Whatever the tunnel functions answer today for a handle they do not know, never OK;
            // the failed queries leave their presets.
            assertNotEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoTunnelClose(t));
            TunnelInfoResult info = TelvoCApiWrapper.telvoTunnelInfo(t);
            assertEquals(0, info.getVersion());
            assertEquals(2, info.getState());
            assertEquals(0, info.getLastError());
            assertEquals(0, info.getLocalPort());
            assertNotEquals(TelvoStatus.OK, info.getStatus());
        }

        Stream[] streams = {null, new Stream(null, 15), new Stream(ByteBuffer.allocateDirect(8), 0)};
        for (Stream st : streams) {
            assertEquals(TelvoStatus.INVALID_STREAM, TelvoCApiWrapper.telvoStreamClose(st));
            StreamReadResult read = TelvoCApiWrapper.telvoStreamRead(st);
            assertEquals(TelvoStatus.INVALID_STREAM, read.getStatus());
            assertNull(read.getData());
            assertEquals(TelvoStatus.INVALID_STREAM, TelvoCApiWrapper.telvoStreamWrite(new byte[] {0, 1}, st));
            assertEquals(TelvoStatus.INVALID_STREAM, TelvoCApiWrapper.telvoStreamWrite(null, st));
            assertEquals(TelvoConnectionType.NONE, TelvoCApiWrapper.telvoStreamConnectionType(st));
            assertEquals(TelvoStatus.INVALID_STREAM,
                    TelvoCApiWrapper.telvoStreamSetOption(1, new byte[] {0, 0, 0, 0}, st));
            assertEquals(TelvoStatus.INVALID_STREAM, TelvoCApiWrapper.telvoStreamSetOption(1, null, st));
        }
    }

    @Test
    public void accountOperationsRefuseMissingArguments() {
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoCreateProfile(null, "pw"));
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoSignup("a@example.org", null));
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoResetAccountPassword(null));
    }

    @Test
    public void accountOperationsWithoutAPortalFail() {
        // In a namespace of its own the portal's name resolves nowhere; elsewhere nothing may leave the host.
        assumeTrue(isolated());
        assertTrue(TelvoStatus.OK != TelvoCApiWrapper.telvoCreateProfile("a@example.org", "pw"));
        assertTrue(TelvoStatus.OK != TelvoCApiWrapper.telvoSignup("a@example.org", "pw"));
        assertTrue(TelvoStatus.OK != TelvoCApiWrapper.telvoResetAccountPassword("a@example.org"));
    }

    @Test
    public void longListsOfNonBmpNamesKeepTheLocalReferenceTableSmall() throws IOException {
        // Every skin folder of the data directory is a protocol prefix. More names than the virtual
        // machine's local reference capacity: -Xcheck:jni reports a native that keeps them all.
        Path skins = Files.createDirectories(home.resolve("data").resolve("skins"));
        java.util.Set<String> expected = new java.util.TreeSet<>(Arrays.asList(TelvoCApiWrapper.telvoGetProtocolPrefixes()));
        java.util.Set<String> made = new java.util.TreeSet<>();
        try {
            for (int i = 0; i < 100; i++) {
                String name = "skin" + i + "\uD83D\uDE00\u00E9";
                Files.createDirectory(skins.resolve(name));
                made.add(name);
            }
            String[] prefixes = TelvoCApiWrapper.telvoGetProtocolPrefixes();
            assertNotNull(prefixes);
            expected.addAll(made);
            assertEquals(expected, new java.util.TreeSet<>(Arrays.asList(prefixes)));
        } finally {
            for (String name : made) Files.deleteIfExists(skins.resolve(name));
        }
    }

    @Test
    public void networkListsAndProbe() {
        String[] prefixes = TelvoCApiWrapper.telvoGetProtocolPrefixes();
        assertNotNull(prefixes);
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, TelvoCApiWrapper.telvoProbeNetwork(-1, "127.0.0.1"));
        assumeTrue(isolated());
        String[] devices = TelvoCApiWrapper.telvoGetLocalDevices();
        assertNotNull(devices);
        assertEquals("no device answers in a namespace of its own", 0, devices.length);
        assertNotNull(TelvoCApiWrapper.telvoProbeNetwork(200, "127.0.0.1"));
    }
}
