// A library whose operators are the pool's (its first dependency): strings,
// arrays and objects through new and delete.
#include <string>
#include <vector>

extern "C" {

// The pieces' total length, built and released n times.
size_t pool_user_roundtrip(int n) {
    size_t total = 0;
    for (int i = 0; i < n; ++i) {
        auto* text = new std::string(100 + i % 50, 'p');
        std::vector<std::string> words(20, *text);
        char* bytes = new char[64 + i];
        total += text->size() + words.size() + (bytes != nullptr);
        delete[] bytes;
        delete text;
    }
    return total;
}

void* pool_user_keep(void) { return new std::string(200, 'k'); }
void pool_user_release(void* kept) { delete static_cast<std::string*>(kept); }

}  // extern "C"
