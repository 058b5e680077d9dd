// Debian's sqlite-jdbc through its JDBC API: in-memory databases filled
// row by row through prepared statements, then read back by key and by
// range, each row's text handed to Java. Every statement step and every
// text column is a few small requests in libsqlite3 and the JNI library.
// Prints "VORLAP-SQLITE-JDBC <rows> <work ms> <checksum> <resident KiB at
// the end> <first pass ms>": the work is the median of the later half of
// the passes (16 of 50,000 rows by default), which excludes the JVM's
// start, the driver's load and its compilation.
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;

public final class SqliteJdbcWork {
    private SqliteJdbcWork() {}

    // The process's resident memory now, from the kernel's status.
    static long residentKib() throws java.io.IOException {
        for (String line : java.nio.file.Files.readAllLines(java.nio.file.Paths.get("/proc/self/status")))
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        return -1;
    }

    // One pass: a fresh database filled and read; a checksum of the text read.
    static long pass(int rows) throws SQLException {
        long checksum = 0;
        try (Connection db = DriverManager.getConnection("jdbc:sqlite::memory:")) {
            try (Statement s = db.createStatement()) {
                s.executeUpdate("CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, kind INTEGER, price REAL)");
            }
            db.setAutoCommit(false);
            try (PreparedStatement insert = db.prepareStatement("INSERT INTO item VALUES (?, ?, ?, ?)")) {
                for (int i = 0; i < rows; ++i) {
                    insert.setInt(1, i);
                    insert.setString(2, "item-" + i + "-" + Integer.toHexString(i * 31));
                    insert.setInt(3, i % 97);
                    insert.setDouble(4, i * 0.25);
                    insert.executeUpdate();
                    if (i % 1000 == 999) db.commit();
                }
            }
            db.commit();
            try (PreparedStatement byKey = db.prepareStatement("SELECT name, price FROM item WHERE id = ?")) {
                for (int i = 0; i < rows; i += 2) {
                    byKey.setInt(1, (int) ((i * 7919L) % rows));
                    try (ResultSet r = byKey.executeQuery()) {
                        while (r.next()) checksum += r.getString(1).length();
                    }
                }
            }
            try (PreparedStatement byKind = db.prepareStatement("SELECT name FROM item WHERE kind = ? ORDER BY name")) {
                for (int kind = 0; kind < 97; kind += 8) {
                    byKind.setInt(1, kind);
                    try (ResultSet r = byKind.executeQuery()) {
                        while (r.next()) checksum += r.getString(1).length();
                    }
                }
            }
            db.commit();
        }
        return checksum;
    }

    // The later half of the passes, once the JIT has compiled the
    // driver's Java side with its optimising compiler (when it gets to
    // that depends on the machine's load): their median is the work's
    // figure.
    public static void main(String[] args) throws SQLException, java.io.IOException {
        final int rows = args.length > 0 ? Integer.parseInt(args[0]) : 50000;
        final int passes = args.length > 1 ? Integer.parseInt(args[1]) : 16;
        long checksum = 0;
        final double[] ms = new double[passes];
        for (int p = 0; p < passes; ++p) {
            final long began = System.nanoTime();
            checksum += pass(rows);
            ms[p] = (System.nanoTime() - began) / 1e6;
        }
        final double[] later = java.util.Arrays.copyOfRange(ms, passes / 2, passes);
        java.util.Arrays.sort(later);
        final double median = (later[(later.length - 1) / 2] + later[later.length / 2]) / 2;
        System.out.printf("VORLAP-SQLITE-JDBC %d %.3f %d %d %.3f%n", rows, median, checksum, residentKib(), ms[0]);
    }
}
