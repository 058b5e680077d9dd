// Loads Debian's Java ATK wrapper the way its own Java code does, and
// nothing more: every request its libraries make is made while it loads.
public final class AtkWrapperLoad {
    public static void main(String[] args) {
        System.loadLibrary("atk-wrapper");
        System.out.println("ATK-WRAPPER: loaded");
    }
}
