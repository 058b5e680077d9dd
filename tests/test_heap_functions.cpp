// The heap functions the agent knows, found by their symbols: every one,
// and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "heap_functions.h"

namespace {

TEST(HeapFunctions, EachSymbolNamesItsOwnFunction) {
    // The enum value doubles as the index into the symbol table, so the lookup must return the
    // index it started from. A symbol listed twice would fail for one of its two indices.
    for (int f = 0; f < VORLAP_HF_COUNT; ++f) {
        const std::string symbol = vorlap_heap_symbols[f];
        EXPECT_EQ(vorlap_heap_function_of(symbol.c_str()), f) << symbol;
    }
}

TEST(HeapFunctions, OtherSymbolsNameNone) {
    // Mostly near misses: a letter missing or added, another case, or a different mangled
    // parameter list, which catches prefix matching.
    const char* const others[] = {
        "",          "mallo",     "malloc_",    "Malloc",           "__libc_malloc", "malloc_usable_size",
        "fre",       "freee",     "strdupa",    "_Znw",             "_Znwj",         "_ZdlPvj",
        "_ZdlPvm_",  "memcpy",    "getline2",   "posix_memalign_",  "__strndup_",    "_ZnwmSt11align_val_tRKSt9nothrow",
    };
    for (const char* symbol : others) EXPECT_EQ(vorlap_heap_function_of(symbol), -1) << '"' << symbol << '"';
}

}  // namespace
