/* What the workload calls at its turning points: nothing in the plain
 * build; in the mapped build, the switch-over and the final report; in the
 * benchmarks, what each compared configuration needs. */
#ifndef VORLAP_TESTS_SQLITE_WORKLOAD_H
#define VORLAP_TESTS_SQLITE_WORKLOAD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Before the first call of SQLite. */
void workload_starting(void);
/* Every worker is half-way through, its connections open. */
void workload_halfway(void);
/* Every connection is closed and SQLite is shut down. */
void workload_finished(void);

#ifdef __cplusplus
}
#endif

#endif
