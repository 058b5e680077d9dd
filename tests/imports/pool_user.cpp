// A library whose operators are the pool's (its first dependency): lists
// of objects and arrays through new and delete, all of them compiled here
// (libstdc++'s own out-of-line code allocates with its own operators).
#include <stddef.h>

namespace {
struct Node {
    Node* next;
    char payload[100];
};
}  // namespace

extern "C" {

// The bytes built and released n times over.
size_t pool_user_roundtrip(int n) {
    size_t total = 0;
    for (int i = 0; i < n; ++i) {
        Node* list = nullptr;
        for (int j = 0; j < 20; ++j) list = new Node{list, {}};
        char* bytes = new char[64 + i];
        total += 100 + 20 + (bytes != nullptr) + static_cast<size_t>(i);
        delete[] bytes;
        while (list != nullptr) {
            Node* next = list->next;
            delete list;
            list = next;
        }
    }
    return total;
}

void* pool_user_keep(void) { return new Node{nullptr, {}}; }
void pool_user_release(void* kept) { delete static_cast<Node*>(kept); }

}  // extern "C"
