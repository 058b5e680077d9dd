import java.nio.file.Files;
import java.nio.file.Path;

/**
 * A Java program whose native code allocates through libvorlap, run with the
 * agent. Prints which allocator served a block obtained after VMInit.
 *
 * Usage: AgentClient [wait|idle FILE]. With "wait" it prints its pid and
 * waits until FILE exists before allocating, so a test can attach to it
 * first; "idle" waits the same way and allocates nothing, for a JVM
 * allocator that cannot say whose a block is (the development allocator).
 */
public final class AgentClient {
    private static native String allocate();

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vorlap_agent_client");
        final boolean idle = args.length == 2 && args[0].equals("idle");
        if (args.length == 2 && (args[0].equals("wait") || idle)) {
            System.out.println("AGENT-CLIENT: ready " + ProcessHandle.current().pid());
            System.out.flush();
            final Path go = Path.of(args[1]);
            final long deadline = System.nanoTime() + 120_000_000_000L;
            while (!Files.exists(go)) {
                if (System.nanoTime() > deadline) throw new IllegalStateException("nobody attached");
                Thread.sleep(20);
            }
        }
        if (!idle) System.out.println("AGENT-CLIENT: " + allocate());
        System.out.println("AGENT-CLIENT: done");
    }
}
