// A fixture library's function looked up by name; the test fails when the
// library lacks it.
#ifndef VORLAP_TESTS_BIND_SYMBOL_H
#define VORLAP_TESTS_BIND_SYMBOL_H

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace vorlap_test {

template <typename F>
void bind(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    ASSERT_NE(out, nullptr) << name;
}

}  // namespace vorlap_test

#endif
