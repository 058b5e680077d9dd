// The registry a user would write instead: one std::mutex around a
// std::unordered_set of the JVM's blocks, over the same stand-in. It lives
// in the benchmarks only, as the yardstick for the striped registry.
#ifndef VORLAP_BENCH_SIMPLE_REGISTRY_H
#define VORLAP_BENCH_SIMPLE_REGISTRY_H

#include <stdlib.h>

#include <mutex>
#include <unordered_set>

#include "stand_in_jvm.h"

namespace vorlap_bench {

class SimpleRegistry {
public:
    void* allocate(size_t size, const char* tag, int category) {
        void* block = JVM_RawAllocateInCategory(size, tag, category);
        if (block != nullptr) {
            std::lock_guard<std::mutex> guard(mutex_);
            blocks_.insert(block);
        }
        return block;
    }

    void release(void* block) {
        bool jvm;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            jvm = blocks_.erase(block) != 0;
        }
        if (jvm)
            JVM_RawFree(block);
        else
            free(block);
    }

private:
    std::mutex mutex_;
    std::unordered_set<void*> blocks_;
};

}  // namespace vorlap_bench

#endif
