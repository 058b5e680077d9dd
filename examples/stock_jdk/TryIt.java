// A Java program with a JNI library of its own, to see the report on a
// stock JDK: the library's native memory under the category that the
// agent's track= gives it.
public class TryIt {
    static native long work(int rounds);

    public static void main(String[] args) {
        System.loadLibrary("tryit");
        System.out.println("TryIt: " + work(1000));
    }
}
