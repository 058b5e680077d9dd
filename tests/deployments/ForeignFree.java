// JDK 22 and later: Java code calls a tracked library through the
// foreign-function API and frees the C string it returns with the free
// that the default lookup finds, as generated bindings do.
import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.Linker;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.SymbolLookup;
import java.lang.foreign.ValueLayout;
import java.lang.invoke.MethodHandle;

public class ForeignFree {
    public static void main(String[] args) throws Throwable {
        Linker linker = Linker.nativeLinker();
        try (Arena arena = Arena.ofConfined()) {
            SymbolLookup library = SymbolLookup.libraryLookup(args[0], arena);
            MethodHandle strdup = linker.downcallHandle(library.find("named_strdup").orElseThrow(),
                    FunctionDescriptor.of(ValueLayout.ADDRESS, ValueLayout.ADDRESS));
            MethodHandle free = linker.downcallHandle(linker.defaultLookup().find("free").orElseThrow(),
                    FunctionDescriptor.ofVoid(ValueLayout.ADDRESS));
            long length = 0;
            for (int i = 0; i < 100; ++i) {
                MemorySegment copy = (MemorySegment) strdup.invokeExact(arena.allocateFrom("copied " + i));
                length += copy.reinterpret(64).getString(0).length();
                free.invokeExact(copy);
            }
            System.out.println("DEPLOY: foreign ok " + length);
        }
        System.out.println("DEPLOY: done");
    }
}
