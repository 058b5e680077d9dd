// Debian's OpenCV through its Java bindings: rounds of filtering, edge
// finding, resizing and encoding of a synthetic image. The JNI library
// needs some 270 objects, so a walk that builds every object's unwind
// table shows in the process's memory. Prints "VORLAP-OPENCV <rounds>
// <work ms> <checksum> <resident KiB at the end>"; the work excludes the
// JVM's start and the library's load.
import org.opencv.core.Core;
import org.opencv.core.CvType;
import org.opencv.core.Mat;
import org.opencv.core.MatOfByte;
import org.opencv.core.Scalar;
import org.opencv.core.Size;
import org.opencv.imgcodecs.Imgcodecs;
import org.opencv.imgproc.Imgproc;

public final class OpenCvWork {
    private OpenCvWork() {}

    // The process's resident memory now, from the kernel's status.
    static long residentKib() throws java.io.IOException {
        for (String line : java.nio.file.Files.readAllLines(java.nio.file.Paths.get("/proc/self/status")))
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        return -1;
    }

    public static void main(String[] args) throws java.io.IOException {
        final int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 40;
        System.loadLibrary(Core.NATIVE_LIBRARY_NAME);
        final long began = System.nanoTime();
        long checksum = 0;
        for (int round = 0; round < rounds; ++round) {
            Mat image = new Mat(480, 640, CvType.CV_8UC3, new Scalar(round % 256, 80, 160));
            Imgproc.circle(image, new org.opencv.core.Point(320, 240), 50 + round, new Scalar(255, 255, 255), 3);
            Mat gray = new Mat();
            Imgproc.cvtColor(image, gray, Imgproc.COLOR_BGR2GRAY);
            Mat blurred = new Mat();
            Imgproc.GaussianBlur(gray, blurred, new Size(5, 5), 1.5);
            Mat edges = new Mat();
            Imgproc.Canny(blurred, edges, 50, 150);
            Mat small = new Mat();
            Imgproc.resize(image, small, new Size(320, 240));
            MatOfByte png = new MatOfByte();
            Imgcodecs.imencode(".png", small, png);
            checksum += Core.countNonZero(edges) + png.total();
            for (Mat m : new Mat[] {image, gray, blurred, edges, small, png}) m.release();
        }
        final double ms = (System.nanoTime() - began) / 1e6;
        System.out.printf("VORLAP-OPENCV %d %.3f %d %d%n", rounds, ms, checksum, residentKib());
    }
}
