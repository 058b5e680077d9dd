// A C++ file that includes only <cstdlib>.
#include <cstdlib>

#include "mapping_case.h"

int main() {
    mapping_switch_on();
    int* numbers = static_cast<int*>(std::calloc(10, sizeof(int)));
    CHECK(mapping_is_jvm_block(numbers) && numbers[9] == 0);
    // The tag must carry the line of the calloc call, two lines up, so nothing may be inserted
    // between that call and this check.
    CHECK(mapping_tag_is(mapping_tag_of(numbers), "cstdlib_only.cpp", __LINE__ - 2));
    numbers = static_cast<int*>(std::realloc(numbers, 100 * sizeof(int)));
    CHECK(mapping_is_jvm_block(numbers));
    std::free(numbers);
    return mapping_finish("cstdlib_only");
}
