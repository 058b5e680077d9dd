// Runs one deployment of a JVM product with native code: loads its JNI
// library on eight threads at once, then has it do what the named mode
// does, and prints the answer. The same whether tracking is on or off.
public class Deployments {
    static native String run(String mode, String[] libraries);
    // A request made from Java code through a native method's tail call.
    static native long tailMalloc(long size);
    static native String tagOfAndFree(long block);

    // Loads each library as a JNI product's Java code would.
    static String load(String[] libraries) {
        for (String library : libraries) System.load(library);
        return "ok";
    }

    public static void main(String[] args) throws Exception {
        Thread[] loaders = new Thread[8];
        for (int i = 0; i < loaders.length; ++i) {
            loaders[i] = new Thread(() -> System.loadLibrary("vorlap_deploy_jni"));
            loaders[i].start();
        }
        for (Thread t : loaders) t.join();
        String[] libraries = new String[args.length - 1];
        System.arraycopy(args, 1, libraries, 0, libraries.length);
        String answer = args[0].equals("java-caller") ? tagOfAndFree(tailMalloc(48))
                : args[0].equals("load") ? load(libraries)
                : run(args[0], libraries);
        System.out.println("DEPLOY: " + args[0] + " " + answer);
        System.out.println("DEPLOY: done");
    }
}
