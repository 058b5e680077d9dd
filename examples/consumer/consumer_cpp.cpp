// C++ side of the consumer: the same header, from C++.
#include <vorlap/dbgmalloc.h>

#include <cstring>

namespace {
constexpr int category_consumer = 5;
}

// C linkage, because the C main calls it by its plain name. Gives 1 only when the copy matched and
// both other allocations succeeded.
extern "C" int consumer_cpp_check() {
    auto* block = static_cast<char*>(VORLAP_MALLOC(64, category_consumer));
    if (block == nullptr) return 0;
    std::strcpy(block, "from C++");
    char* copy = VORLAP_STRDUP(block, category_consumer);
    const bool same = copy != nullptr && std::strcmp(copy, block) == 0;
    void* raw = VORLAP_RAW_MALLOC(16, category_consumer);
    VORLAP_RAW_FREE(raw);
    // A block from malloc_OS goes back through VORLAP_FREE, unlike the raw pair above.
    void* plain = malloc_OS(32);
    VORLAP_FREE(plain);
    VORLAP_FREE(copy);
    VORLAP_FREE(block);
    return same && raw != nullptr && plain != nullptr;
}
