import java.util.ArrayList;
import java.util.List;

/**
 * A Java program with native code that allocates through libvorlap, run with
 * the agent: every native block is attributed to its callsite and category.
 * At exit a shutdown hook prints the JVM allocator's report.
 */
public final class NativeMemoryExample {
    /** Parses a record into a native buffer; returns a handle to keep or release. */
    private static native long parseRecord(String record);

    /** Adds a record's key to a native cache that lives until exit. */
    private static native void cacheKey(long handle);

    private static native void release(long handle);

    private static native void printReport();

    public static void main(String[] args) throws InterruptedException {
        System.loadLibrary("vorlap_jvm_example");
        Runtime.getRuntime().addShutdownHook(new Thread(NativeMemoryExample::printReport));

        final int threads = 4;
        final List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            final int id = t;
            final Thread worker = new Thread(() -> {
                for (int i = 0; i < 2000; ++i) {
                    final long handle = parseRecord("worker-" + id + ",record-" + i + ",payload-" + "x".repeat(i % 97));
                    if (i % 100 == 0) cacheKey(handle);
                    release(handle);
                }
            }, "parser-" + t);
            workers.add(worker);
            worker.start();
        }
        for (Thread worker : workers) worker.join();
        System.out.println("parsed " + threads * 2000 + " records on " + threads + " threads");
    }
}
