/* The product's image library, needed by its codec alone. */
#include <stdlib.h>

void* image_malloc(size_t n) { return malloc(n); }
