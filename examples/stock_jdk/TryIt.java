// A Java program with a JNI library of its own, to see the report on a
// stock JDK: the library's native memory under the category that the
// agent's track= gives it. An argument sets the rounds of work (1000).
public class TryIt {
    static native long work(int rounds);

    public static void main(String[] args) {
        System.loadLibrary("tryit");
        int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 1000;
        System.out.println("TryIt: " + work(rounds));
    }
}
