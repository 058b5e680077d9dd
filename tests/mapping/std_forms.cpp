// C++: std::malloc and its siblings and ::malloc are mapped; std::getline
// keeps its name; getdelim is mapped, and getline is reached by symbol, so
// it grows a tracked buffer through the library; operator new stays libc's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mapping_case.h"

int main() {
    mapping_switch_on();
    void* a = std::malloc(16);
    void* b = std::calloc(4, 4);
    void* c = ::malloc(8);
    CHECK(mapping_is_jvm_block(a) && mapping_is_jvm_block(b) && mapping_is_jvm_block(c));
    CHECK(mapping_tag_is(mapping_tag_of(a), "std_forms.cpp", __LINE__ - 4));
    a = std::realloc(a, 1000);
    CHECK(mapping_is_jvm_block(a));
    std::free(a);
    std::free(b);
    std::free(c);
    void (*release)(void*) = std::free;
    char* copy = strdup("copy");
    CHECK(mapping_is_jvm_block(copy));
    release(copy);
    // A unique_ptr with free as its deleter.
    std::unique_ptr<char, void (*)(void*)> owned(static_cast<char*>(std::malloc(4)), std::free);
    CHECK(mapping_is_jvm_block(owned.get()));
    owned.reset();

    std::istringstream in("first\nsecond\n");
    std::string text;
    CHECK(std::getline(in, text) && text == "first");

    std::FILE* file = std::tmpfile();
    std::fputs("x,y\nz\n", file);
    std::rewind(file);
    char* line = nullptr;
    size_t size = 0;
    CHECK(getdelim(&line, &size, ',', file) == 2 && mapping_is_jvm_block(line));
    std::free(line);
    // A small tracked buffer that getline must grow: libc's would hand a
    // JVM block to libc's realloc, which aborts.
    size = 1;
    line = static_cast<char*>(std::malloc(size));
    CHECK(getline(&line, &size, file) == 2 && std::strcmp(line, "y\n") == 0 && mapping_is_jvm_block(line));
    CHECK(mapping_category_of(line) == 41 && mapping_tag_is(mapping_tag_of(line), "std_forms.cpp", 0));
    std::free(line);
    std::fclose(file);

    std::vector<int>* numbers = new std::vector<int>(100, 1);
    CHECK(!mapping_is_jvm_block(numbers) && !mapping_is_jvm_block(numbers->data()));
    delete numbers;
    return mapping_finish("std_forms");
}
