import java.io.File;
import java.util.ArrayList;
import java.util.List;

/**
 * SQLite, unmodified, inside the JVM through a small JNI library: its heap
 * calls are mapped onto libvorlap, so every block it takes is attributed to
 * a line of sqlite3.c under SQLite's own category. Several threads create,
 * insert and query; one connection stays open until exit, when a shutdown
 * hook prints the JVM allocator's report.
 */
public final class SqliteExample {
    private static native long open(String path);

    private static native void execute(long db, String sql);

    private static native long queryLong(long db, String sql);

    private static native void close(long db);

    private static native void printReport();

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vorlap_sqlite_example");
        Runtime.getRuntime().addShutdownHook(new Thread(SqliteExample::printReport));

        final File database = File.createTempFile("vorlap-sqlite-example", ".db");
        database.deleteOnExit();
        final long kept = open(database.getPath());
        execute(kept, "PRAGMA journal_mode = WAL;"
                + "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY, worker INTEGER, body TEXT);"
                + "CREATE INDEX IF NOT EXISTS events_worker ON events(worker)");

        final int threads = 4;
        final int rows = 2000;
        final List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            final int id = t;
            final Thread worker = new Thread(() -> {
                final long db = open(database.getPath());
                for (int batch = 0; batch < rows / 200; ++batch) {
                    final StringBuilder sql = new StringBuilder("BEGIN IMMEDIATE;");
                    for (int i = 0; i < 200; ++i) {
                        sql.append("INSERT INTO events(worker, body) VALUES (").append(id).append(", '")
                                .append("event-").append(batch * 200 + i).append("-").append("x".repeat(i % 50))
                                .append("');");
                    }
                    execute(db, sql.append("COMMIT").toString());
                }
                final long mine = queryLong(db, "SELECT count(*) FROM events WHERE worker = " + id);
                if (mine != rows) throw new IllegalStateException("worker " + id + " sees " + mine + " rows");
                close(db);
            }, "sqlite-" + t);
            workers.add(worker);
            worker.start();
        }
        for (Thread worker : workers) worker.join();
        final long total = queryLong(kept, "SELECT count(*) FROM events");
        final long length = queryLong(kept, "SELECT sum(length(body)) FROM events");
        System.out.println("inserted " + total + " rows (" + length + " bytes of text) on " + threads + " threads");
    }
}
