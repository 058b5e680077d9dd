/* libvorlap: the category of the library's own bookkeeping memory (its
 * locks, free lists and record blocks), which no caller's memory should
 * share. Included by dbgmalloc.h. */
#ifndef VORLAP_BOOKKEEPING_H
#define VORLAP_BOOKKEEPING_H

#define VORLAP_BOOKKEEPING_CATEGORY 24

#endif
