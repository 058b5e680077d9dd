/* Five thousand functions, each calling the probe it is handed from a
 * place of its own: walks through them meet more places in this object
 * than the walk looks up one by one before it builds the object's table.
 * Every call is followed by work, so none is a tail call: an atomic store
 * (several threads run the sites at once) to a word that other code may
 * read, so that no compiler drops it. */
typedef void (*unwind_probe)(void* context);

#define EXPORT __attribute__((visibility("default")))

EXPORT int unwind_many_sites_sink;

#define SITE(n)                                                                      \
    __attribute__((noinline)) static void site_##n(unwind_probe probe, void* context) { \
        probe(context);                                                              \
        __atomic_store_n(&unwind_many_sites_sink, n, __ATOMIC_RELAXED);              \
    }
#define TEN(m, p) m(p##0) m(p##1) m(p##2) m(p##3) m(p##4) m(p##5) m(p##6) m(p##7) m(p##8) m(p##9)
#define HUNDRED(m, p) TEN(m, p##0) TEN(m, p##1) TEN(m, p##2) TEN(m, p##3) TEN(m, p##4) \
    TEN(m, p##5) TEN(m, p##6) TEN(m, p##7) TEN(m, p##8) TEN(m, p##9)
#define THOUSAND(m, p) HUNDRED(m, p##0) HUNDRED(m, p##1) HUNDRED(m, p##2) HUNDRED(m, p##3) HUNDRED(m, p##4) \
    HUNDRED(m, p##5) HUNDRED(m, p##6) HUNDRED(m, p##7) HUNDRED(m, p##8) HUNDRED(m, p##9)
#define SITES(m) THOUSAND(m, 1) THOUSAND(m, 2) THOUSAND(m, 3) THOUSAND(m, 4) THOUSAND(m, 5)

SITES(SITE)

#define ENTRY(n) site_##n,
static void (*const sites[])(unwind_probe, void*) = {SITES(ENTRY)};

EXPORT int unwind_many_sites_count(void) { return (int)(sizeof sites / sizeof sites[0]); }

/* Calls site `which` (modulo the count). */
EXPORT int unwind_many_sites_run(unwind_probe probe, void* context, int which) {
    sites[which % unwind_many_sites_count()](probe, context);
    __atomic_store_n(&unwind_many_sites_sink, which, __ATOMIC_RELAXED);
    return 0;
}
