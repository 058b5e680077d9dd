// What the registry and its index share: a record's node, the bucket
// count and the category of the library's own requests.
#ifndef VORLAP_REGISTRY_NODE_H
#define VORLAP_REGISTRY_NODE_H

#include <atomic>

#include "vorlap/bookkeeping.h"

namespace vorlap {

// Both fields are atomic words because the "not recorded" answer reads
// chains without the lock; every other access holds it, and all are
// relaxed (the bucket's version orders the unlocked reads).
struct Node {
    std::atomic<void*> address;
    std::atomic<Node*> next;  // next in the bucket chain or in the free list
};

inline void* addressOf(const Node* node) { return node->address.load(std::memory_order_relaxed); }
inline void setAddress(Node* node, const void* address) {
    node->address.store(const_cast<void*>(address), std::memory_order_relaxed);
}
inline Node* nextOf(const Node* node) { return node->next.load(std::memory_order_relaxed); }
inline void setNext(Node* node, Node* next) { node->next.store(next, std::memory_order_relaxed); }

constexpr int num_buckets = 1024;

// The category of the registry's own requests to the JVM.
constexpr int bookkeeping_category = VORLAP_BOOKKEEPING_CATEGORY;

}  // namespace vorlap

#endif
