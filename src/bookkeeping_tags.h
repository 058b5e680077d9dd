// The callsite tags of the registry's own requests to the JVM, all under
// bookkeeping_category. They are what a JVM's accounting shows for the
// library's memory, so their texts stay as they are; tests look for the
// library's requests by these names.
#ifndef VORLAP_BOOKKEEPING_TAGS_H
#define VORLAP_BOOKKEEPING_TAGS_H

#include "vorlap/bookkeeping.h"

namespace vorlap {

inline constexpr const char* lock_array_tag = "vorlap/dbgmalloc:642";        // the bucket locks, at set-up
inline constexpr const char* free_list_tag = "vorlap/dbgmalloc:170";         // the free-list heads, at set-up
inline constexpr const char* node_block_tag = "vorlap/dbgmalloc:488";        // a lock's nodes, at a refill
inline constexpr const char* index_tag = "vorlap/dbgmalloc:index";           // a bucket index's header
inline constexpr const char* index_page_tag = "vorlap/dbgmalloc:index-page";  // and its pages

// Whether tag is the library's own: each of the above starts so.
constexpr bool isBookkeepingTag(const char* tag) {
    for (const char* prefix = VORLAP_BOOKKEEPING_TAG_PREFIX; *prefix != '\0'; ++prefix, ++tag)
        if (*tag != *prefix) return false;
    return true;
}
static_assert(isBookkeepingTag(lock_array_tag) && isBookkeepingTag(free_list_tag) &&
                  isBookkeepingTag(node_block_tag) && isBookkeepingTag(index_tag) && isBookkeepingTag(index_page_tag),
              "every bookkeeping tag is told by its prefix");

}  // namespace vorlap

#endif
