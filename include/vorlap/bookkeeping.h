/* libvorlap: the category of the library's own bookkeeping memory (its
 * locks, free lists and record blocks), which no caller's memory should
 * share, and the prefix of its requests' callsite tags, by which a reader
 * of reports tells them apart. Included by dbgmalloc.h. */
#ifndef VORLAP_BOOKKEEPING_H
#define VORLAP_BOOKKEEPING_H

#define VORLAP_BOOKKEEPING_CATEGORY 24

/* Every callsite tag of the library's own requests starts so. */
#define VORLAP_BOOKKEEPING_TAG_PREFIX "vorlap/dbgmalloc:"

#endif
