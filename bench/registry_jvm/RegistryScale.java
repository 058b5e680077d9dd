// The registry at scale in a real JVM: a tracked JNI library keeps a rising
// number of blocks live, and at each count an untracked JNI library's libc
// pairs (every free routed) and the tracked library's replacement of a
// random live block are timed. One line per count:
//   VORLAP-SCALE <live> <untracked pair ns> <tracked replace ns>
public class RegistryScale {
    static native void keep(int live);
    static native double replace(int iterations);
    static native double pairs(int iterations);

    public static void main(String[] args) {
        System.loadLibrary("vorlap_scale_tracked");
        System.loadLibrary("vorlap_scale_untracked");
        pairs(200000);  // warm-up
        for (String arg : args) {
            final int live = Integer.parseInt(arg);
            keep(live);
            final double pair = pairs(2000000);
            final double replaced = live > 0 ? replace(500000) : 0;
            System.out.printf("VORLAP-SCALE %d %.1f %.1f%n", live, pair, replaced);
        }
    }
}
