import java.util.Arrays;
import net.jpountz.lz4.LZ4Compressor;
import net.jpountz.lz4.LZ4Factory;
import net.jpountz.xxhash.StreamingXXHash32;
import net.jpountz.xxhash.StreamingXXHash64;
import net.jpountz.xxhash.XXHashFactory;

// Drives Debian's lz4-java through its Java API, on its JNI library only
// (nativeInstance, never the Java fallbacks): per round one high
// compression (liblz4 allocates its state), a fast compression, both
// decompressions, and a 32- and a 64-bit streaming hash that is reset once
// (libxxhash allocates each state). Prints what it computed, so a tracked
// run can be held against an untracked one.
public final class Lz4JavaWork {
    public static void main(String[] args) throws Exception {
        final int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 80;
        final LZ4Factory lz4 = LZ4Factory.nativeInstance();
        final XXHashFactory xxhash = XXHashFactory.nativeInstance();
        final LZ4Compressor high = lz4.highCompressor(9);
        final LZ4Compressor fast = lz4.fastCompressor();
        long seed = 0x2545F4914F6CDD1DL;
        long high_bytes = 0, fast_bytes = 0, hash32 = 0, hash64 = 0;
        for (int round = 0; round < rounds; ++round) {
            final byte[] data = new byte[16384 + 97 * round];
            for (int i = 0; i < data.length; ++i) {
                seed = seed * 6364136223846793005L + 1442695040888963407L;
                data[i] = (byte) ('a' + (int) ((seed >>> 59) & 7)); // compressible: eight letters
            }
            final byte[] packed = high.compress(data);
            final byte[] quick = fast.compress(data);
            high_bytes += packed.length;
            fast_bytes += quick.length;
            if (!Arrays.equals(lz4.fastDecompressor().decompress(packed, data.length), data)
                || !Arrays.equals(lz4.safeDecompressor().decompress(quick, data.length), data))
                throw new AssertionError("round " + round + " did not decompress to its data");

            final int one32 = xxhash.hash32().hash(data, 0, data.length, round);
            final long one64 = xxhash.hash64().hash(data, 0, data.length, round);
            try (StreamingXXHash32 s32 = xxhash.newStreamingHash32(round);
                 StreamingXXHash64 s64 = xxhash.newStreamingHash64(round)) {
                s32.update(data, 0, 100);
                s64.update(data, 0, 100);
                s32.reset();
                s64.reset();
                final int half = data.length / 2;
                s32.update(data, 0, half);
                s32.update(data, half, data.length - half);
                s64.update(data, 0, half);
                s64.update(data, half, data.length - half);
                if (s32.getValue() != one32 || s64.getValue() != one64)
                    throw new AssertionError("round " + round + ": the streaming hash differs from the one-shot");
            }
            hash32 = hash32 * 31 + (one32 & 0xffffffffL);
            hash64 = hash64 * 31 + one64;
        }
        System.out.println("LZ4-JAVA: rounds " + rounds + " high " + high_bytes + " fast " + fast_bytes + " xxh32 "
                           + Long.toHexString(hash32) + " xxh64 " + Long.toHexString(hash64));
    }
}
