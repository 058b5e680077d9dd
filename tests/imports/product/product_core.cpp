// The product's C++ part: it needs libstdc++, libm and libgcc_s, which a
// product leaves out.
#include <cstddef>
#include <string>

extern "C" void* core_new(size_t n) { return new char[n]; }
extern "C" void core_delete(void* p) { delete[] static_cast<char*>(p); }
extern "C" size_t core_text(size_t n) { return std::string(n, 'c').size(); }
