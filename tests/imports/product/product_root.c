/* A product by one name: libvorlap_product.so needs its core (C++) and its
 * codec, which needs its image library. Each allocates for itself. */
#include <stdlib.h>

void* core_new(size_t n);
void* codec_malloc(size_t n);

void* product_malloc(size_t n) { return malloc(n); }

/* A request the core or the codec makes on the product's behalf. */
void* product_core(size_t n) { return core_new(n); }
void* product_codec(size_t n) { return codec_malloc(n); }
