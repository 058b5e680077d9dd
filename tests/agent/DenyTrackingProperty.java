import java.security.Permission;
import java.util.PropertyPermission;

/**
 * Installed at start-up with -Djava.security.manager=DenyTrackingProperty, so
 * that it is in place at VMInit: reading the tracking property throws, and
 * everything else is allowed.
 */
public final class DenyTrackingProperty extends SecurityManager {
    @Override
    public void checkPermission(Permission permission) {
        if (permission instanceof PropertyPermission && permission.getName().equals("com.orvex.dbgmalloc")) {
            throw new SecurityException("reading com.orvex.dbgmalloc is denied");
        }
    }

    @Override
    public void checkPermission(Permission permission, Object context) {
        checkPermission(permission);
    }
}
