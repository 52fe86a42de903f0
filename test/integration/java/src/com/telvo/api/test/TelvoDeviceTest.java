package com.telvo.api.test;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.telvo.api.RpcResult;
import com.telvo.api.Session;
import com.telvo.api.Stream;
import com.telvo.api.StreamReadResult;
import com.telvo.api.TelvoCApiWrapper;
import com.telvo.api.TelvoConnectionType;
import com.telvo.api.TelvoStatus;
import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import org.junit.After;
import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * RPC calls and a stream echo against the simulated device behind the simulated basestation, which
 * the driver script started in a network namespace of its own; it prepared the library home (the
 * profile, the trusted CA, the configuration) and names it in the system properties.
 */
public class TelvoDeviceTest {
    static final String DEVICE = "127.0.0.1";
    static String queries;
    Session session;

    static String property(String name) {
        String value = System.getProperty(name);
        assertNotNull("system property " + name + " is not set", value);
        return value;
    }

    @BeforeClass
    public static void startUp() throws Exception {
        queries = new String(Files.readAllBytes(Paths.get(property("telvo.test.queries"))), StandardCharsets.UTF_8);
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoStartup(property("telvo.test.home")));
    }

    @AfterClass
    public static void shutDown() {
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoShutdown());
    }

    @Before
    public void openSession() {
        session = TelvoCApiWrapper.telvoOpenSession(property("telvo.test.profile"), property("telvo.test.password"));
        assertEquals(TelvoStatus.OK, session.getStatus());
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoRpcSetDefaultInterface(queries, session).getStatus());
    }

    @After
    public void closeSession() {
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoCloseSession(session));
    }

    @Test
    public void rpcAnswersAndErrorDocuments() {
        RpcResult echo = TelvoCApiWrapper.telvoRpcInvoke("telvo://" + DEVICE + "/status.json?a=4711", session);
        assertEquals(echo.getText(), TelvoStatus.OK, echo.getStatus());
        assertTrue(echo.getText(), echo.getText().replace(" ", "").contains("\"a\":4711"));

        // The answer of a device text outside the Basic Multilingual Plane, escaped by the JSON writer.
        RpcResult version = TelvoCApiWrapper.telvoRpcInvoke("telvo://" + DEVICE + "/version", session);
        assertEquals(version.getText(), TelvoStatus.OK, version.getStatus());
        assertTrue(version.getText(), version.getText().contains("sim \\ud83d\\ude00 \\u00e9"));

        RpcResult locked = TelvoCApiWrapper.telvoRpcInvoke("telvo://" + DEVICE + "/locked", session);
        assertEquals(TelvoStatus.FAILED_WITH_JSON, locked.getStatus());
        assertNotNull(locked.getText());

        RpcResult unknown = TelvoCApiWrapper.telvoRpcInvoke("telvo://" + DEVICE + "/nosuchquery", session);
        assertNotEquals(TelvoStatus.OK, unknown.getStatus());
    }

    @Test
    public void streamEchoesBytesWithNulAndNonBmpText() {
        Stream stream = TelvoCApiWrapper.telvoStreamOpen(DEVICE, session);
        assertEquals(TelvoStatus.OK, stream.getStatus());
        try {
            TelvoConnectionType type = TelvoCApiWrapper.telvoStreamConnectionType(stream);
            assertNotNull(type);
            assertNotEquals(TelvoConnectionType.NONE, type);

            byte[] timeout = ByteBuffer.allocate(4).order(ByteOrder.nativeOrder()).putInt(10000).array();
            assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoStreamSetOption(1, timeout, stream));
            assertEquals(TelvoStatus.INVALID_STREAM_OPTION_ARGUMENT,
                    TelvoCApiWrapper.telvoStreamSetOption(1, new byte[3], stream));
            assertEquals(TelvoStatus.INVALID_STREAM_OPTION, TelvoCApiWrapper.telvoStreamSetOption(99, timeout, stream));

            String text = "a\u0000b \uD83D\uDE00 \u00E9\u0000";
            byte[] sent = text.getBytes(StandardCharsets.UTF_8);
            assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoStreamWrite(sent, stream));
            ByteArrayOutputStream received = new ByteArrayOutputStream();
            long deadline = System.nanoTime() + 30_000_000_000L;
            while (received.size() < sent.length && System.nanoTime() < deadline) {
                StreamReadResult read = TelvoCApiWrapper.telvoStreamRead(stream);
                if (read.getStatus() == TelvoStatus.OK) {
                    received.write(read.getData(), 0, read.getData().length);
                } else {
                    assertEquals(TelvoStatus.DATA_PENDING, read.getStatus());
                    assertNull(read.getData());
                }
            }
            assertArrayEquals(sent, received.toByteArray());
            assertEquals(text, new String(received.toByteArray(), StandardCharsets.UTF_8));
        } finally {
            assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoStreamClose(stream));
        }
        assertEquals(TelvoStatus.INVALID_STREAM, TelvoCApiWrapper.telvoStreamClose(stream));
    }
}
