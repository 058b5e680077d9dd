/* Opens a neighbour by bare name: found through this object's own runpath
 * (or rpath), which names a directory relative to $ORIGIN. */
#include <dlfcn.h>

void* opener_open(const char* name, int mode) { return dlopen(name, mode); }
