import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.security.Permission;
import java.util.PropertyPermission;

/**
 * A real JVM hosting libvorlap: native code allocates before and after the
 * switch-over, which runs with this JVM's own JNIEnv.
 *
 * Usage: VorlapHost on|off [deny]. "on" or "off" is the switch state the
 * blocks must show afterwards; "deny" installs a security manager that
 * refuses to read the tracking property, so the lookup throws.
 * Prints "VORLAP-HOST: PASS" when every check held.
 */
public final class VorlapHost {
    private static final String PROPERTY = "com.orvex.dbgmalloc";

    private static native String allocateBefore();
    private static native void switchOver();
    private static native String allocateAfterAndRelease();

    private static final class DenyTrackingProperty extends SecurityManager {
        @Override
        public void checkPermission(Permission permission) {
            if (permission instanceof PropertyPermission && permission.getName().equals(PROPERTY)) {
                throw new SecurityException("reading " + PROPERTY + " is denied");
            }
        }

        @Override
        public void checkPermission(Permission permission, Object context) {
            checkPermission(permission);
        }
    }

    private static void fail(String why) {
        System.out.println("VORLAP-HOST: FAIL " + why);
        System.exit(1);
    }

    public static void main(String[] args) {
        final String expected = args[0];
        final boolean deny = args.length > 1 && args[1].equals("deny");
        System.loadLibrary("vorlap_probe");
        if (deny) {
            try {
                System.setSecurityManager(new DenyTrackingProperty());
            } catch (UnsupportedOperationException e) {
                System.out.println("VORLAP-HOST: SKIP this JVM cannot install a security manager");
                return;
            }
        }

        final String before = allocateBefore();
        if (!before.startsWith("ok")) fail("before the switch-over: " + before);

        final PrintStream stderr = System.err;
        final ByteArrayOutputStream printed = new ByteArrayOutputStream();
        System.setErr(new PrintStream(printed, true));
        try {
            switchOver();
        } catch (Throwable pending) {
            System.setErr(stderr);
            fail("the switch-over returned with an exception pending: " + pending);
        } finally {
            System.setErr(stderr);
        }
        final String described = printed.toString();
        if (deny && !described.contains("java.lang.SecurityException")) {
            fail("the lookup's exception was not printed by the JVM: [" + described + "]");
        }
        if (!deny && !described.isEmpty()) fail("unexpected output: [" + described + "]");

        final String report = allocateAfterAndRelease();
        System.out.println("VORLAP-HOST: " + report);
        if (!report.contains("errors=0")) fail("a block did not reach its allocator: " + report);
        if (!report.contains("switch=" + expected + " ")) fail("expected switch=" + expected + ": " + report);
        System.out.println("VORLAP-HOST: PASS " + (deny ? "lookup threw, printed and cleared; " : "") + report);
    }
}
