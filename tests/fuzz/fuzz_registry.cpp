// libFuzzer target: turns its input into a sequence of registry and
// entry-point operations and checks every result against a plain model, a
// multiset of recorded addresses and the owner of every live block.
//
// Registry operations use made-up addresses from small ranges far below
// any heap, so that shared buckets, shared locks, duplicates and long,
// indexed chains are common;
// entry-point operations use real blocks from libc and the stand-in JVM.
#include <jni.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <vector>

#include "bookkeeping_tags.h"
#include "fake_jni_env.h"
#include "registry.h"
#include "stand_in_jvm.h"
#include "vorlap/dbgmalloc.h"

namespace {

using vorlap::index_page_tag;
using vorlap::node_block_tag;

[[noreturn]] void mismatch(const char* what, const void* address) {
    fprintf(stderr, "registry and model disagree: %s (%p)\n", what, address);
    abort();
}

void* fakeAddress(FuzzedDataProvider& input) {
    if (input.ConsumeBool()) {
        // 4096 distinct slots of 8 bytes: bits 3..12 pick the bucket, bit 13
        // on gives a second address in the same bucket.
        const uintptr_t slot = input.ConsumeIntegralInRange<uintptr_t>(0, 2047);
        return reinterpret_cast<void*>(0x10000 + slot * 8 + (input.ConsumeBool() ? 8192 * 3 : 0));
    }
    // Crowded: 8 buckets of 512 addresses each, so that chains grow long
    // enough to be indexed, and their indexes grow.
    const uintptr_t bucket = input.ConsumeIntegralInRange<uintptr_t>(0, 7);
    const uintptr_t page = input.ConsumeIntegralInRange<uintptr_t>(0, 511);
    return reinterpret_cast<void*>(0x4000000 + page * 8192 + bucket * 8 * 64);
}

// Records of address actually in its chain.
int recordsOf(const void* address) {
    int n = 0;
    for (const vorlap::Node* node = vorlap::inspectBucketHead(vorlap::getHash(address)); node != nullptr;
         node = node->next)
        n += node->address == address;
    return n;
}

struct Model {
    std::map<void*, int> records;
    bool refusing = false;

    int count(void* address) const {
        auto found = records.find(address);
        return found == records.end() ? 0 : found->second;
    }
    void change(void* address, int delta) {
        const int now = count(address) + delta;
        if (now == 0)
            records.erase(address);
        else
            records[address] = now;
    }
    void check(void* address) const {
        if (recordsOf(address) != count(address)) mismatch("record count", address);
        if (vorlap::search(address) != (count(address) > 0)) mismatch("search", address);
    }
};

struct LiveBlock {
    void* block;
    bool jvm;
};

void checkOwner(const LiveBlock& live) {
    if (vorlap::search(live.block) != (live.jvm ? 1 : 0)) mismatch("block owner in the registry", live.block);
    if ((testjvm_is_live(live.block) != 0) != live.jvm) mismatch("block owner in the JVM", live.block);
}

// What the JVM refuses: nothing, node blocks (adds may fail), or index
// pages (nothing may fail: the registry walks instead).
enum Refusal { refuse_nothing, refuse_node_blocks, refuse_index_pages };
void setRefusing(Model& model, Refusal refusal) {
    model.refusing = refusal == refuse_node_blocks;
    testjvm_refuse_tag(refusal == refuse_node_blocks   ? node_block_tag
                       : refusal == refuse_index_pages ? index_page_tag
                                                       : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    testjvm_set_recording(0);
    testjvm_set_processor_count(4);  // 64 locks of 16 buckets: much sharing
    vorlap_test::FakeJniEnv host(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(host.env());
    if (vorlap::inspectLockCount() != 64) {
        fprintf(stderr, "switch-over did not set up the registry\n");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    Model model;
    std::vector<LiveBlock> blocks;

    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 11)) {
        case 0: {
            void* a = fakeAddress(input);
            const int result = vorlap::add(a);
            if (result == 1) model.change(a, +1);
            if (result == 0 && !model.refusing) mismatch("add failed with nothing refused", a);
            model.check(a);
            break;
        }
        case 1: {
            void* a = fakeAddress(input);
            model.check(a);
            break;
        }
        case 2: {
            void* a = fakeAddress(input);
            const int expected = model.count(a) > 0;
            if (vorlap::removeNode(a) != expected) mismatch("removeNode", a);
            if (expected) model.change(a, -1);
            model.check(a);
            break;
        }
        case 3: {
            void* from = fakeAddress(input);
            void* to = fakeAddress(input);
            const bool had = model.count(from) > 0;
            vorlap::adjust(from, to);
            if (from != to && had) {
                model.change(from, -1);
                model.change(to, +1);  // recorded even without a fresh node
            } else if (from != to) {
                // A plain add of the new address, which a refusal may fail.
                const int observed = recordsOf(to);
                if (observed != model.count(to) && (observed != model.count(to) + 1))
                    mismatch("adjust of an unrecorded address", to);
                if (observed == model.count(to) && !model.refusing) mismatch("adjust lost an add", to);
                model.change(to, observed - model.count(to));
            }
            model.check(from);
            model.check(to);
            break;
        }
        case 4: {
            void* a = fakeAddress(input);
            vorlap::Node* node = vorlap::takeRecord(a);
            if ((node != nullptr) != (model.count(a) > 0)) mismatch("takeRecord", a);
            if (node != nullptr) {
                if (recordsOf(a) != model.count(a) - 1) mismatch("takeRecord left the record", a);
                vorlap::restoreRecord(node);
            }
            model.check(a);
            break;
        }
        case 5: {
            void* from = fakeAddress(input);
            void* to = fakeAddress(input);
            vorlap::Node* node = vorlap::takeRecord(from);
            if ((node != nullptr) != (model.count(from) > 0)) mismatch("takeRecord", from);
            if (node != nullptr) {
                vorlap::moveRecord(node, to);
                model.change(from, -1);
                model.change(to, +1);
            }
            model.check(from);
            model.check(to);
            break;
        }
        case 6:
            setRefusing(model, static_cast<Refusal>(input.ConsumeIntegralInRange<int>(0, 2)));
            break;
        case 7: {
            const size_t n = input.ConsumeIntegralInRange<size_t>(0, 5000);
            void* block = dbgMalloc(n, "fuzz_registry.cpp:172", input.ConsumeIntegral<int8_t>());
            if (block == nullptr && !model.refusing) mismatch("dbgMalloc failed with nothing refused", block);
            if (block != nullptr) blocks.push_back({block, true});
            break;
        }
        case 8: {
            void* block = malloc_OS(input.ConsumeIntegralInRange<size_t>(1, 5000));
            if (block != nullptr) blocks.push_back({block, false});
            break;
        }
        case 9: {
            if (blocks.empty()) break;
            LiveBlock& live = blocks[input.ConsumeIntegralInRange<size_t>(0, blocks.size() - 1)];
            testjvm_set_realloc_mode(input.ConsumeBool() ? TESTJVM_REALLOC_MOVE : TESTJVM_REALLOC_LIBC);
            void* resized = dbgRealloc(live.block, input.ConsumeIntegralInRange<size_t>(1, 9000),
                                       "fuzz_registry.cpp:186", 3);
            if (resized != nullptr) live.block = resized;  // the owner stays the same
            checkOwner(live);
            break;
        }
        case 10:
        case 11: {
            if (blocks.empty()) break;
            const size_t index = input.ConsumeIntegralInRange<size_t>(0, blocks.size() - 1);
            checkOwner(blocks[index]);
            dbgFree(blocks[index].block);
            if (vorlap::search(blocks[index].block) != 0) mismatch("a freed block is still recorded", blocks[index].block);
            blocks[index] = blocks.back();
            blocks.pop_back();
            break;
        }
        }
    }

    // Leave nothing behind for the next input.
    setRefusing(model, refuse_nothing);
    for (const LiveBlock& live : blocks) {
        checkOwner(live);
        dbgFree(live.block);
    }
    for (const auto& [address, count] : model.records) {
        for (int i = 0; i < count; ++i)
            if (vorlap::removeNode(address) != 1) mismatch("a modelled record is missing", address);
        if (vorlap::search(address) != 0) mismatch("a record beyond the model", address);
    }
    return 0;
}
