// Loads a plainly built C++ JNI library after VMInit on several threads at
// once, runs its work on several threads, and prints what it computed, the
// same whether its libraries are tracked or not. With "report", the
// stand-in allocator's totals by category and callsite follow. With "cxx",
// the work is the library's C++ containers alone, and an untracked
// library's strings are checked against the JVM's blocks.
public class TrackedLibraries {
    static native long work(int seed);
    static native long cxxWork(int seed);
    static native long untrackedJvmOwned();
    static native String report();

    public static void main(String[] args) throws Exception {
        final boolean cxx = args.length > 1 && args[1].equals("cxx");
        Thread[] loaders = new Thread[4];
        for (int i = 0; i < loaders.length; ++i) {
            loaders[i] = new Thread(() -> System.loadLibrary("vorlap_tracked_jni"));
            loaders[i].start();
        }
        for (Thread t : loaders) t.join();

        final long[] results = new long[6];
        Thread[] workers = new Thread[results.length];
        for (int i = 0; i < workers.length; ++i) {
            final int seed = i;
            workers[i] = new Thread(() -> results[seed] = cxx ? cxxWork(seed) : work(seed));
            workers[i].start();
        }
        for (Thread t : workers) t.join();
        for (int i = 0; i < results.length; ++i) System.out.println("TRACKED-JNI: work(" + i + ") = " + results[i]);
        System.out.println("TRACKED-JNI: done");
        if (cxx) {
            System.loadLibrary("vorlap_untracked_jni");
            System.out.println("TRACKED-UNTRACKED: jvm-owned strings " + untrackedJvmOwned());
        }
        if (args.length > 0 && args[0].equals("report")) System.out.print(report());
    }
}
