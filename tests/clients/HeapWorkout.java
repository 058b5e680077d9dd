import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import java.util.zip.CRC32;
import java.util.zip.DataFormatException;
import java.util.zip.Deflater;
import java.util.zip.Inflater;

/**
 * Works the native heap of a JVM from many threads: zlib compression and
 * decompression (each Deflater and Inflater owns native memory), direct
 * buffers, and garbage collections that release both. Prints a checksum of
 * everything it produced, the same on every run.
 *
 * Usage: HeapWorkout [threads] [rounds]
 */
public final class HeapWorkout {
    public static void main(String[] args) throws Exception {
        final int threads = args.length > 0 ? Integer.parseInt(args[0]) : 8;
        final int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 200;
        final AtomicLong checksum = new AtomicLong();
        final AtomicLong failures = new AtomicLong();
        final List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            final int id = t;
            final Thread worker = new Thread(() -> {
                try {
                    checksum.addAndGet(work(id, rounds));
                } catch (DataFormatException | RuntimeException e) {
                    failures.incrementAndGet();
                    e.printStackTrace();
                }
            }, "workout-" + t);
            workers.add(worker);
            worker.start();
        }
        for (Thread worker : workers) worker.join();
        System.gc();
        System.out.println("threads=" + threads + " rounds=" + rounds + " checksum=" + Long.toHexString(checksum.get())
                + " failures=" + failures.get());
        if (failures.get() != 0) System.exit(1);
    }

    private static long work(int id, int rounds) throws DataFormatException {
        long sum = 0;
        final byte[] input = new byte[4096 + 97 * id];
        for (int i = 0; i < input.length; ++i) input[i] = (byte) ((i * 31 + id) % 61);
        final byte[] packed = new byte[input.length * 2 + 64];
        final byte[] unpacked = new byte[input.length];
        for (int round = 0; round < rounds; ++round) {
            final Deflater deflater = new Deflater(1 + round % 9);
            deflater.setInput(input);
            deflater.finish();
            final int packedLength = deflater.deflate(packed);
            deflater.end();
            final Inflater inflater = new Inflater();
            inflater.setInput(packed, 0, packedLength);
            final int unpackedLength = inflater.inflate(unpacked);
            inflater.end();
            if (unpackedLength != input.length) throw new IllegalStateException("round trip lost bytes");
            final CRC32 crc = new CRC32();
            crc.update(unpacked, 0, unpackedLength);
            sum += crc.getValue() + packedLength;

            // A direct buffer is native memory, released when it is collected.
            final ByteBuffer direct = ByteBuffer.allocateDirect(1024 + round % 4096);
            direct.put(0, (byte) round);
            sum += direct.get(0) & 0xff;
            if (round % 50 == 49) System.gc();
        }
        return sum;
    }
}
