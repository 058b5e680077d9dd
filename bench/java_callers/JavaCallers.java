// A request from Java code through a native method, timed: pairs of
// (allocate, release) through the method that tail-calls malloc and
// through the one that calls it, alternating in rounds, the first rounds
// warming up. Prints "VORLAP-JAVA-CALLER <tail ns> <own ns>" per pair.
public final class JavaCallers {
    static native long tailMalloc(long size);
    static native long ownMalloc(long size);
    static native void release(long block);

    public static void main(String[] args) {
        System.loadLibrary("vorlap_bench_java_callers");
        final int pairs = args.length > 0 ? Integer.parseInt(args[0]) : 100000;
        final int rounds = 12, warm = 4;
        long tail = 0, own = 0;
        for (int round = 0; round < rounds; ++round) {
            final long t0 = System.nanoTime();
            for (int i = 0; i < pairs; ++i) release(tailMalloc(64));
            final long t1 = System.nanoTime();
            for (int i = 0; i < pairs; ++i) release(ownMalloc(64));
            final long t2 = System.nanoTime();
            if (round >= warm) {
                tail += t1 - t0;
                own += t2 - t1;
            }
        }
        final double measured = (double) pairs * (rounds - warm);
        System.out.printf("VORLAP-JAVA-CALLER %.1f %.1f%n", tail / measured, own / measured);
    }
}
