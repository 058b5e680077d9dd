/* The import redirection as a shared object of its own, for tests: the
 * archive brings everything; this file only gives the object a source. */
#define _GNU_SOURCE
#include "vorlap_imports.h"
