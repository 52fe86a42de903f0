package com.telvo.api.test;

import com.telvo.api.TelvoCApiWrapper;

/**
 * Run with a class path that lacks RpcResult and TelvoStatus: the natives that need them answer
 * with the virtual machine's NoClassDefFoundError (and the status lookup with its line on standard
 * output), the library does nothing for them, and the process goes on. Exits 0 when all holds.
 */
public final class MissingClassCheck {
    static int failures = 0;

    static void check(boolean ok, String what) {
        if (!ok) {
            System.err.println("FAILED: " + what);
            failures++;
        }
    }

    static boolean throwsMissingClass(Runnable call) {
        try {
            call.run();
            return false;
        } catch (NoClassDefFoundError e) {
            return true;
        }
    }

    public static void main(String[] args) {
        check(classMissing("com.telvo.api.RpcResult") && classMissing("com.telvo.api.TelvoStatus"),
              "the class path still holds the classes this check takes away");
        check("4.4".equals(TelvoCApiWrapper.telvoVersion()), "telvoVersion without the helper classes");
        check(throwsMissingClass(() -> TelvoCApiWrapper.telvoRpcInvoke("telvo://127.0.0.1/x", null)),
              "telvoRpcInvoke without RpcResult");
        check(throwsMissingClass(() -> TelvoCApiWrapper.telvoStartup(args[0])), "telvoStartup without TelvoStatus");
        // The start-up above was not run: nothing was written into the home directory.
        check(!new java.io.File(args[0]).exists(), "telvoStartup ran although its result could not be made");
        // Classes that are present still work.
        check(TelvoCApiWrapper.telvoOpenSessionBare() != null, "telvoOpenSessionBare with Session present");
        check(TelvoCApiWrapper.telvoGetProtocolPrefixes() == null, "the list before start-up is null");
        System.out.println(failures == 0 ? "missing-class check passed" : "missing-class check failed");
        System.exit(failures == 0 ? 0 : 1);
    }

    static boolean classMissing(String name) {
        try {
            Class.forName(name);
            return false;
        } catch (ClassNotFoundException e) {
            return true;
        }
    }
}
