// Debian's sqlite-jdbc through its JDBC API: an in-memory database filled
// row by row through prepared statements, then read back by key and by
// range, each row's text handed to Java. Every statement step and every
// text column is a few small requests in libsqlite3 and the JNI library.
// Prints "VORLAP-SQLITE-JDBC <rows> <work ms> <checksum> <resident KiB at
// the end>"; the work excludes the JVM's start and the driver's load.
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

    public static void main(String[] args) throws SQLException, java.io.IOException {
        final int rows = args.length > 0 ? Integer.parseInt(args[0]) : 200000;
        try (Connection db = DriverManager.getConnection("jdbc:sqlite::memory:")) {
            final long began = System.nanoTime();
            long checksum = 0;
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
            final double ms = (System.nanoTime() - began) / 1e6;
            System.out.printf("VORLAP-SQLITE-JDBC %d %.3f %d %d%n", rows, ms, checksum, residentKib());
        }
    }
}
