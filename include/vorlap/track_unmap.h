/* Lifts the mapped names while a real header is read, so that its own
 * declarations keep their names. */
#undef malloc
#undef calloc
#undef realloc
#undef reallocarray
#undef free
#undef malloc_usable_size
#undef strdup
#undef strndup
#undef getline
#undef getdelim
