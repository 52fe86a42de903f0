package com.telvo.api.test;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import com.telvo.api.Session;
import com.telvo.api.TelvoCApiWrapper;
import com.telvo.api.TelvoStatus;
import com.telvo.api.Tunnel;
import com.telvo.api.TunnelInfoResult;
import java.io.DataInputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import org.junit.After;
import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * A tunnel through the simulated device (serving tunnels, behind the simulated basestation, in a
 * network namespace of its own) to a TCP echo server of this test on loopback.
 */
public class TelvoTunnelTest {
    static final String DEVICE = "127.0.0.1";
    static ServerSocket echo;
    static Thread echoThread;
    Session session;

    @BeforeClass
    public static void startUp() throws Exception {
        echo = new ServerSocket(0, 8, InetAddress.getByName("127.0.0.1"));
        echoThread = new Thread(() -> {
            try {
                while (true) {
                    Socket client = echo.accept();
                    Thread t = new Thread(() -> {
                        try (Socket c = client) {
                            InputStream in = c.getInputStream();
                            OutputStream out = c.getOutputStream();
                            byte[] buffer = new byte[4096];
                            for (int n; (n = in.read(buffer)) > 0; ) out.write(buffer, 0, n);
                        } catch (Exception e) {
                            // the client went away
                        }
                    });
                    t.setDaemon(true);
                    t.start();
                }
            } catch (Exception e) {
                // the server socket was closed
            }
        });
        echoThread.setDaemon(true);
        echoThread.start();
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoStartup(TelvoDeviceTest.property("telvo.test.home")));
    }

    @AfterClass
    public static void shutDown() throws Exception {
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoShutdown());
        echo.close();
    }

    @Before
    public void openSession() {
        session = TelvoCApiWrapper.telvoOpenSession(TelvoDeviceTest.property("telvo.test.profile"),
                TelvoDeviceTest.property("telvo.test.password"));
        assertEquals(TelvoStatus.OK, session.getStatus());
    }

    @After
    public void closeSession() {
        assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoCloseSession(session));
    }

    @Test
    public void aTunnelCarriesBytesBothWaysAndReportsItself() throws Exception {
        Tunnel tunnel = TelvoCApiWrapper.telvoTunnelOpenTcp(0, DEVICE, "127.0.0.1", echo.getLocalPort(), session);
        assertEquals(TelvoStatus.OK, tunnel.getStatus());
        assertNotNull(tunnel.getHandle());
        try {
            // The tunnel connects to the device first and listens once it can.
            TunnelInfoResult info = TelvoCApiWrapper.telvoTunnelInfo(tunnel);
            long deadline = System.nanoTime() + 30_000_000_000L;
            while ((info.getState() == 0 || info.getLocalPort() == 0) && info.getState() != -1
                    && System.nanoTime() < deadline) {
                Thread.sleep(20);
                info = TelvoCApiWrapper.telvoTunnelInfo(tunnel);
            }
            assertEquals(TelvoStatus.OK, info.getStatus());
            assertTrue("state " + info.getState(), info.getState() >= 3);
            assertEquals(1, info.getVersion());
            assertTrue("port " + info.getLocalPort(), info.getLocalPort() > 0 && info.getLocalPort() <= 65535);

            byte[] sent = "tunnel\u0000\uD83D\uDE00 bytes".getBytes(StandardCharsets.UTF_8);
            try (Socket client = new Socket(InetAddress.getByName("127.0.0.1"), info.getLocalPort())) {
                client.setSoTimeout(60_000);
                client.getOutputStream().write(sent);
                byte[] received = new byte[sent.length];
                new DataInputStream(client.getInputStream()).readFully(received);
                assertArrayEquals(sent, received);
            }
        } finally {
            assertEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoTunnelClose(tunnel));
        }
        assertNotEquals(TelvoStatus.OK, TelvoCApiWrapper.telvoTunnelClose(tunnel));
        TunnelInfoResult closed = TelvoCApiWrapper.telvoTunnelInfo(tunnel);
        assertEquals(TelvoStatus.INVALID_TUNNEL, closed.getStatus());
        assertEquals(0, closed.getVersion());
        assertEquals(2, closed.getState());
        assertEquals(0, closed.getLocalPort());
    }

    @Test
    public void badTunnelArgumentsAreRefused() {
        Tunnel t = TelvoCApiWrapper.telvoTunnelOpenTcp(70000, DEVICE, "127.0.0.1", echo.getLocalPort(), session);
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, t.getStatus());
        t = TelvoCApiWrapper.telvoTunnelOpenTcp(0, DEVICE, "127.0.0.1\u0000x", echo.getLocalPort(), session);
        assertEquals(TelvoStatus.ILLEGAL_PARAMETER, t.getStatus());
    }
}
