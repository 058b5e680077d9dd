/* The plain build's turning points: nothing happens there. */
#include "sqlite_workload.h"

void workload_starting(void) {}
void workload_halfway(void) {}
void workload_finished(void) {}
