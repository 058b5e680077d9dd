/* The product's codec: needs the image library. */
#include <stdlib.h>

void* image_malloc(size_t n);

void* codec_malloc(size_t n) { return malloc(n); }
void* codec_realloc(void* p, size_t n) { return realloc(p, n); }
void* codec_image(size_t n) { return image_malloc(n); }
