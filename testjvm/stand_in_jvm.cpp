// Stand-in for the JVM's category allocator, backed by libc.
#include "stand_in_jvm.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Every block sits 16 bytes into its libc allocation. The header's second
// word sits where glibc keeps a chunk's size; zero there makes glibc's free
// and realloc of the block abort ("invalid size"/"invalid pointer").
constexpr size_t header_size = 16;
// Stored XORed with the block's own address, so the word fits one address only: a header that was
// copied along with its block to another place does not match there.
constexpr uintptr_t header_magic = 0x4a564d5f424c4b21u;

// What the live set knows about one block. size is the request as made and may be 0; capacity is
// the room behind the block, at least 1.
struct BlockInfo {
    void* base;  // the libc allocation holding the block
    size_t size;
    size_t capacity;
    int category;
    // Index into tag_names, or -1 for a block made while recording was off; such a block is in no
    // totals.
    int tag_id;
    const char* tag;  // the pointer as handed over, kept as an allocator that does not copy would
};

// One part of the live set with its own lock, so threads working on blocks in different shards do
// not wait for each other.
struct Shard {
    std::mutex mutex;
    std::unordered_map<const void*, BlockInfo> blocks;
};

constexpr size_t shard_count = 64;

// Never destroyed: in a host process whose whole heap runs through the
// library, other threads still free JVM blocks while exit runs destructors.
Shard* allShards() {
    static Shard* const shards = new Shard[shard_count];
    return shards;
}

Shard& shardOf(const void* block) {
    // Blocks are 16 bytes aligned, so the low four bits carry nothing and are shifted out. Address
    // 0x1000 gives 256 % 64 = shard 0, and 0x1010 gives 257 % 64 = shard 1.
    return allShards()[(reinterpret_cast<uintptr_t>(block) >> 4) % shard_count];
}

// Running sums for one category, one tag or the whole. Allocating 100 bytes, releasing them and
// allocating 60 leaves live_bytes 60, peak_bytes 100, total_bytes 160 and total_blocks 2. The two
// peaks are kept apart, since they may be reached at different moments.
struct Totals {
    size_t live_blocks = 0;
    size_t live_bytes = 0;
    size_t peak_bytes = 0;
    size_t peak_blocks = 0;
    size_t total_blocks = 0;
    size_t total_bytes = 0;

    void allocated(size_t bytes) {
        ++live_blocks;
        ++total_blocks;
        total_bytes += bytes;
        live_bytes += bytes;
        peak_bytes = std::max(peak_bytes, live_bytes);
        peak_blocks = std::max(peak_blocks, live_blocks);
    }
    // Needs the same byte count that allocated() got for the block; the fields are unsigned and
    // would wrap below zero.
    void released(size_t bytes) {
        --live_blocks;
        live_bytes -= bytes;
    }
};

// Call log, tags and totals; guarded by stats_mutex.
std::mutex stats_mutex;
std::vector<testjvm_call> call_log;
// A tag's id is its position in tag_names, so the map and the vector must grow together, as
// tagIdLocked does.
std::map<std::string, int> tag_ids;
std::vector<std::string> tag_names;
std::map<int, Totals> category_totals;
std::map<int, Totals> callsite_totals;  // by tag id
Totals all_totals;

// Set up by constant initialization, before any constructor function runs, so the store in
// bareFromTheEnvironment is not overwritten afterwards.
std::atomic<bool> recording{true};
std::atomic<bool> checking{true};

// TESTJVM_BARE=1 in a process that preloads the stand-in (a benchmark's
// JVM): a bare libc pass-through from the first request on.
__attribute__((constructor)) void bareFromTheEnvironment() {
    const char* bare = getenv("TESTJVM_BARE");
    if (bare != nullptr && strcmp(bare, "1") == 0) {
        recording.store(false);
        checking.store(false);
    }
}
// 0 means not configured: JVM_ActiveProcessorCount then asks the system.
std::atomic<int> processor_count{0};
std::atomic<int> realloc_mode{TESTJVM_REALLOC_LIBC};
std::atomic<size_t> move_offset{0};
std::atomic<size_t> live_count{0};
std::atomic<size_t> free_count{0};

// Refusals; guarded by refusal_mutex apart from the request counter.
std::mutex refusal_mutex;
std::atomic<unsigned long> request_counter{0};
// The absolute number of the request to refuse, on the scale of request_counter; 0 means none.
unsigned long refuse_nth = 0;
bool refuse_by_tag = false;
std::string refused_tag;
// A separate flag, because 0 is a category like any other and could not stand for "none".
bool refuse_by_category = false;
int refused_category = 0;
// Sums up the three refusal settings so that shouldRefuse can skip the mutex when none is set.
// Each function that changes a setting must call updateRefusalsActive before it unlocks.
std::atomic<bool> refusals_active{false};

// Caller holds refusal_mutex.
void updateRefusalsActive() {
    refusals_active.store(refuse_nth != 0 || refuse_by_tag || refuse_by_category, std::memory_order_release);
}

std::atomic<testjvm_realloc_hook> realloc_hook{nullptr};
std::atomic<void*> realloc_hook_context{nullptr};
std::atomic<testjvm_allocate_hook> allocate_hook{nullptr};
std::atomic<void*> allocate_hook_context{nullptr};

// Does not return, so callers may use it while they hold a shard's lock.
[[noreturn]] void misrouted(const char* function, const void* block) {
    fprintf(stderr,
            "testjvm: misrouted %s(%p): not a block handed out by the JVM allocator "
            "(freed twice, or owned by libc)\n",
            function, block);
    fflush(stderr);
    abort();
}

void* headerOf(void* block) { return static_cast<char*>(block) - header_size; }

// Writes the header in the 16 bytes before block.
void* publishAt(void* block) {
    auto* words = static_cast<uintptr_t*>(headerOf(block));
    // Depends on the address, so the header must be written anew whenever a block moves.
    words[0] = header_magic ^ reinterpret_cast<uintptr_t>(block);
    words[1] = 0;
    return block;
}

// Usual placement, with the block directly behind the header at the start of the allocation.
// Sixteen bytes keep the alignment that malloc gave.
void* publish(void* base) { return publishAt(static_cast<char*>(base) + header_size); }

bool shouldRefuse(const char* tag, int category) {
    // Without refusals or recording, no shared word is written: benchmarks
    // measure the allocator, not this bookkeeping.
    if (!refusals_active.load(std::memory_order_acquire) && !recording.load(std::memory_order_relaxed))
        return false;
    // fetch_add returns the value before the addition, so the first request after a reset is
    // number 1. Each request gets its own number, even with several threads.
    const unsigned long n = request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!refusals_active.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(refusal_mutex);
    // Equality makes this a single refusal: later requests have higher numbers and pass.
    if (refuse_nth != 0 && n == refuse_nth) return true;
    // Compares the text, so the same tag at another address is refused too.
    if (refuse_by_tag && tag != nullptr && refused_tag == tag) return true;
    if (refuse_by_category && refused_category == category) return true;
    return false;
}

// Caller holds stats_mutex. A new tag gets the next free number: 0 for the first, 1 for the
// second. A null tag is filed under the name "(null)".
int tagIdLocked(const char* tag) {
    const std::string name = tag != nullptr ? tag : "(null)";
    auto found = tag_ids.find(name);
    if (found != tag_ids.end()) return found->second;
    const int id = static_cast<int>(tag_names.size());
    tag_ids.emplace(name, id);
    tag_names.push_back(name);
    return id;
}

// Caller holds stats_mutex. A null tag leaves the zeroed buffer empty, and a tag longer than 159
// characters is cut to fit.
void logCall(testjvm_op op, size_t count, size_t size, const char* tag, int category,
             void* block, void* result, bool refused) {
    testjvm_call call{};
    call.op = op;
    call.count = count;
    call.size = size;
    if (tag != nullptr) snprintf(call.tag, sizeof call.tag, "%s", tag);
    call.category = category;
    call.block = block;
    call.result = result;
    call.refused = refused ? 1 : 0;
    call_log.push_back(call);
}

// Records a new live block under its tag and category.
void track(void* block, void* base, size_t size, size_t capacity, const char* tag, int category) {
    if (!checking.load(std::memory_order_relaxed)) return;
    int tag_id = -1;
    // The totals are updated and stats_mutex released before the shard is locked, so the two locks
    // are never held together here.
    if (recording.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> guard(stats_mutex);
        tag_id = tagIdLocked(tag);
        category_totals[category].allocated(size);
        callsite_totals[tag_id].allocated(size);
        all_totals.allocated(size);
    }
    Shard& shard = shardOf(block);
    std::lock_guard<std::mutex> guard(shard.mutex);
    shard.blocks[block] = BlockInfo{base, size, capacity, category, tag_id, tag};
    live_count.fetch_add(1, std::memory_order_relaxed);
}

// Takes a block out of the live set; aborts when it is not there.
BlockInfo untrack(const char* function, void* block) {
    BlockInfo info;
    if (!checking.load(std::memory_order_relaxed)) {
        // Without the live set, the header alone tells a JVM block.
        auto* words = static_cast<uintptr_t*>(headerOf(block));
        if (words[0] != (header_magic ^ reinterpret_cast<uintptr_t>(block))) misrouted(function, block);
        words[0] = 0;
        // The header tells nothing about size or origin, so the block is taken to start right
        // behind the allocation's base. The size of 0 must not be used for copying; the resize
        // leaves that to libc's realloc when checking is off.
        return BlockInfo{headerOf(block), 0, 0, 0, -1, nullptr};
    }
    {
        Shard& shard = shardOf(block);
        std::lock_guard<std::mutex> guard(shard.mutex);
        auto found = shard.blocks.find(block);
        if (found == shard.blocks.end()) misrouted(function, block);
        info = found->second;
        // Looking up and erasing under one lock lets only one of two threads releasing the same
        // block find it; the other aborts.
        shard.blocks.erase(found);
    }
    live_count.fetch_sub(1, std::memory_order_relaxed);
    auto* words = static_cast<uintptr_t*>(headerOf(block));
    // Being in the live set is not enough: a block whose header word was overwritten, for instance
    // by a write in front of the block, aborts as well.
    if (words[0] != (header_magic ^ reinterpret_cast<uintptr_t>(block))) misrouted(function, block);
    words[0] = 0;
    // Asks whether the block was counted, not whether recording is on now, so the totals still
    // balance if recording was switched in between.
    if (info.tag_id >= 0) {
        std::lock_guard<std::mutex> guard(stats_mutex);
        category_totals[info.category].released(info.size);
        callsite_totals[info.tag_id].released(info.size);
        all_totals.released(info.size);
    }
    return info;
}

void* refuse() {
    errno = ENOMEM;
    return nullptr;
}

void fillTotals(const Totals& totals, testjvm_totals* out) {
    out->live_blocks = totals.live_blocks;
    out->live_bytes = totals.live_bytes;
    out->peak_bytes = totals.peak_bytes;
    out->peak_blocks = totals.peak_blocks;
    out->total_blocks = totals.total_blocks;
    out->total_bytes = totals.total_bytes;
}

// Serves malloc, calloc and realloc of null. The hook runs first and without a lock held here, so
// it may itself free blocks; then come the refusal check, the block with its header and live
// entry, and the log. count and element go to the log only, while size is the full byte count.
void* allocate(testjvm_op op, size_t count, size_t element, size_t size, const char* tag,
               int category, bool zero) {
    // As a JVM allocator may: release memory of its own on the way.
    if (testjvm_allocate_hook hook = allocate_hook.load(std::memory_order_acquire)) hook(tag, allocate_hook_context.load());
    const bool refused = shouldRefuse(tag, category);
    void* block = nullptr;
    if (!refused && size <= SIZE_MAX - header_size) {
        const size_t request = size == 0 ? 1 : size;  // like the JVM: never null for size 0
        // The caller has multiplied count and element already, so calloc gets one element; all
        // bytes are zero until publish writes the header.
        void* base = zero ? calloc(1, request + header_size) : malloc(request + header_size);
        if (base != nullptr) {
            block = publish(base);
            // Keeps the requested size and the real room apart: a request for 0 bytes counts as 0
            // in the totals but has a capacity of 1.
            track(block, base, size, request, tag, category);
        }
    }
    if (recording.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> guard(stats_mutex);
        logCall(op, count, element, tag, category, nullptr, block, refused);
    }
    // errno is set last, after the logging, which may call libc and change it.
    return block != nullptr ? block : refuse();
}

}  // namespace

extern "C" {

void* JVM_RawAllocateInCategory(size_t size, const char* tag, int category) {
    return allocate(TESTJVM_MALLOC, 1, size, size, tag, category, false);
}

#ifndef TESTJVM_WITHOUT_CALLOC
void* JVM_RawCallocInCategory(size_t count, size_t size, const char* tag, int category) {
    size_t total = 0;
    // Without this test a product that wraps would yield a block far too small: with a 64-bit
    // size_t, 2^33 elements of 2^31 bytes come to 0.
    if (__builtin_mul_overflow(count, size, &total)) {
        // Refused like any request the allocator cannot serve; it still counts.
        shouldRefuse(tag, category);
        if (recording.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> guard(stats_mutex);
            logCall(TESTJVM_CALLOC, count, size, tag, category, nullptr, nullptr, true);
        }
        return refuse();
    }
    return allocate(TESTJVM_CALLOC, count, size, total, tag, category, true);
}
#endif

void* JVM_RawReallocInCategory(void* block, size_t size, const char* tag, int category) {
    if (block == nullptr) return allocate(TESTJVM_REALLOC, 1, size, size, tag, category, false);
    // shouldRefuse stands first so that an oversized request is counted too. A refused resize
    // never reaches untrack, and the old block stays live and unchanged.
    const bool refused = shouldRefuse(tag, category) || size > SIZE_MAX - header_size;
    void* result = nullptr;
    if (!refused) {
        // The old entry goes before libc can release the address. It also means that growing a
        // block from 100 to 150 bytes adds 150 to the live bytes after taking 100 away, so both
        // sizes are never live at once.
        const BlockInfo old = untrack("JVM_RawReallocInCategory", block);
        // A resize to 0 bytes keeps a live block with room for 1 byte; it does not free.
        const size_t request = size == 0 ? 1 : size;
        const int mode = realloc_mode.load(std::memory_order_relaxed);
        size_t capacity = request;
        void* base = old.base;
        if (mode == TESTJVM_REALLOC_IN_PLACE && request <= old.capacity) {
            // untrack cleared the header word, so it is written again although the address is the
            // same.
            result = publishAt(block);
            // Keeps the room of the first allocation, so a block of 100 bytes shrunk to 40 can
            // grow back to 100 in place.
            capacity = old.capacity;
        } else if ((mode == TESTJVM_REALLOC_LIBC || !checking.load(std::memory_order_relaxed)) &&
                   old.base == headerOf(block)) {
            // Possible only for a block directly behind its allocation's header: libc keeps the
            // distance from the base, and publish expects it to be 16 bytes.
            base = realloc(old.base, request + header_size);
            if (base != nullptr) result = publish(base);
        } else {
            // Reached in move mode, in place when the block is too small, and for a block that an
            // earlier offset placed deeper in its allocation. The old allocation still exists
            // while the new one is made, so the address is sure to change.
            const size_t offset = move_offset.load(std::memory_order_relaxed);
            base = malloc(request + header_size + offset);
            if (base != nullptr) {
                result = publishAt(static_cast<char*>(base) + offset + header_size);
                // Copies what both sizes share: 40 bytes when 100 shrink to 40, and 100 when 100
                // grow to 150.
                memcpy(result, block, std::min(old.size, size));
                free(old.base);
            }
        }
        if (result == nullptr) {
            publishAt(block);  // libc left the old block as it was
            track(block, old.base, old.size, old.capacity, tag, old.category);
        } else {
            // A successful resize files the block under the tag and category of this request, not
            // those it was first allocated with.
            track(result, base, size, capacity, tag, category);
        }
        if (result != nullptr) {
            // Called for each successful resize of an existing block, moved or not, and with the
            // result already in the live set. After a move the old address is good for comparison
            // only.
            testjvm_realloc_hook hook = realloc_hook.load(std::memory_order_acquire);
            if (hook != nullptr) hook(block, result, realloc_hook_context.load());
        }
    }
    if (recording.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> guard(stats_mutex);
        logCall(TESTJVM_REALLOC, 1, size, tag, category, block, result, refused);
    }
    return result != nullptr ? result : refuse();
}

void JVM_RawFree(void* block) {
    if (block == nullptr) return;
    const BlockInfo info = untrack("JVM_RawFree", block);
    if (checking.load(std::memory_order_relaxed)) free_count.fetch_add(1, std::memory_order_relaxed);
    if (recording.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> guard(stats_mutex);
        logCall(TESTJVM_FREE, 0, 0, nullptr, 0, block, nullptr, false);
    }
    // libc must get the start of the allocation, which lies at least 16 bytes before the block and
    // further back after a move with an offset.
    free(info.base);
}

#ifndef TESTJVM_WITHOUT_PROCESSOR_COUNT
int JVM_ActiveProcessorCount(void) {
    const int configured = processor_count.load(std::memory_order_relaxed);
    if (configured != 0) return configured;
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}
#endif

void testjvm_reset(void) {
    {
        std::lock_guard<std::mutex> guard(stats_mutex);
        call_log.clear();
    }
    // refuse_nth is an absolute number, so it is cleared before the counter restarts; left in
    // place, it could hit a request counted from 1 again.
    testjvm_clear_refusals();
    request_counter.store(0);
    realloc_mode.store(TESTJVM_REALLOC_LIBC);
    move_offset.store(0);
    processor_count.store(0);
    realloc_hook.store(nullptr);
    allocate_hook.store(nullptr);
}

void testjvm_set_recording(int on) { recording.store(on != 0); }
void testjvm_set_checking(int on) { checking.store(on != 0); }

size_t testjvm_call_count(void) {
    std::lock_guard<std::mutex> guard(stats_mutex);
    return call_log.size();
}

// Returns 0 and leaves out untouched when index is past the end. The entry is copied under the
// lock, so later calls do not change it.
int testjvm_call_at(size_t index, testjvm_call* out) {
    std::lock_guard<std::mutex> guard(stats_mutex);
    if (index >= call_log.size()) return 0;
    *out = call_log[index];
    return 1;
}

// Frees are logged without a tag, so pass a null tag to count them.
size_t testjvm_count_calls(testjvm_op op, const char* tag) {
    std::lock_guard<std::mutex> guard(stats_mutex);
    return static_cast<size_t>(std::count_if(call_log.begin(), call_log.end(), [&](const testjvm_call& c) {
        return c.op == op && (tag == nullptr || strcmp(c.tag, tag) == 0);
    }));
}

void testjvm_set_processor_count(int count) { processor_count.store(count); }
void testjvm_set_realloc_mode(testjvm_realloc_mode mode) { realloc_mode.store(mode); }
// Rounds down to a multiple of 16 to keep blocks aligned: 40 becomes 32, and 15 becomes 0.
void testjvm_set_move_offset(size_t bytes) { move_offset.store(bytes & ~static_cast<size_t>(15)); }

void testjvm_refuse_nth(unsigned long k) {
    std::lock_guard<std::mutex> guard(refusal_mutex);
    // With 5 requests counted, k = 2 stores 7, the number that the second request from now will
    // get.
    refuse_nth = k == 0 ? 0 : request_counter.load() + k;
    updateRefusalsActive();
}

void testjvm_refuse_tag(const char* tag) {
    std::lock_guard<std::mutex> guard(refusal_mutex);
    refuse_by_tag = tag != nullptr;
    // Keeps its own copy, so the caller's string may go away. Null switches off the refusal by tag
    // and leaves the others as they are.
    refused_tag = tag != nullptr ? tag : "";
    updateRefusalsActive();
}

void testjvm_refuse_category(int category) {
    std::lock_guard<std::mutex> guard(refusal_mutex);
    refuse_by_category = true;
    refused_category = category;
    updateRefusalsActive();
}

void testjvm_clear_refusals(void) {
    std::lock_guard<std::mutex> guard(refusal_mutex);
    refuse_nth = 0;
    refuse_by_tag = false;
    refuse_by_category = false;
    updateRefusalsActive();
}

unsigned long testjvm_request_count(void) { return request_counter.load(); }

void testjvm_set_allocate_hook(testjvm_allocate_hook hook, void* context) {
    // The context is stored before the hook is released, so a thread that sees the new hook also
    // sees its context.
    allocate_hook_context.store(context);
    allocate_hook.store(hook, std::memory_order_release);
}

void testjvm_set_realloc_hook(testjvm_realloc_hook hook, void* context) {
    realloc_hook_context.store(context);
    realloc_hook.store(hook, std::memory_order_release);
}

int testjvm_is_live(const void* block) {
    Shard& shard = shardOf(block);
    std::lock_guard<std::mutex> guard(shard.mutex);
    // Looks at the address as a key only, so a released block or a foreign pointer may be passed.
    return shard.blocks.count(block) != 0;
}

size_t testjvm_usable_size(const void* block) {
    Shard& shard = shardOf(block);
    std::lock_guard<std::mutex> guard(shard.mutex);
    auto found = shard.blocks.find(block);
    return found == shard.blocks.end() ? 0 : found->second.capacity;
}

const char* testjvm_tag_of(const void* block) {
    Shard& shard = shardOf(block);
    std::lock_guard<std::mutex> guard(shard.mutex);
    auto found = shard.blocks.find(block);
    return found == shard.blocks.end() ? nullptr : found->second.tag;
}

size_t testjvm_live_blocks(void) { return live_count.load(); }
size_t testjvm_frees(void) { return free_count.load(); }

void testjvm_totals_all(testjvm_totals* out) {
    std::lock_guard<std::mutex> guard(stats_mutex);
    fillTotals(all_totals, out);
}

int testjvm_category_totals(int category, testjvm_totals* out) {
    std::lock_guard<std::mutex> guard(stats_mutex);
    auto found = category_totals.find(category);
    // A category that was never recorded gives 0 and leaves out untouched; one whose blocks are
    // all freed is still found, with its live counts at 0.
    if (found == category_totals.end()) return 0;
    fillTotals(found->second, out);
    return 1;
}

int testjvm_callsite_totals(const char* tag, testjvm_totals* out) {
    std::lock_guard<std::mutex> guard(stats_mutex);
    auto id = tag_ids.find(tag);
    if (id == tag_ids.end()) return 0;
    // track creates a tag's id and its totals in one hold of the lock, so an id found here already
    // has totals.
    fillTotals(callsite_totals[id->second], out);
    return 1;
}

// The visitors copy under the lock into room reserved before it: an
// allocation under the lock could come back here (a tracked libstdc++).
void testjvm_visit_categories(testjvm_category_visitor visit, void* context) {
    std::vector<std::pair<int, Totals>> copy;
    for (size_t room = 16;; room *= 2) {
        copy.clear();
        copy.reserve(room);
        std::lock_guard<std::mutex> guard(stats_mutex);
        // continue releases the lock before the next, doubled reserve. With 20 categories the room
        // of 16 is too small and the second round with 32 succeeds.
        if (category_totals.size() > room) continue;
        for (const auto& entry : category_totals) copy.push_back(entry);
        break;
    }
    // Runs on the copy with the lock released, so a visitor may call the control functions,
    // including those that lock stats_mutex.
    for (const auto& [category, totals] : copy) {
        testjvm_totals out;
        fillTotals(totals, &out);
        visit(category, &out, context);
    }
}

void testjvm_visit_callsites(testjvm_callsite_visitor visit, void* context) {
    struct Named {
        // A fixed array rather than a std::string, because copying a long name into a string would
        // allocate under the lock.
        char tag[TESTJVM_TAG_CAPACITY];
        Totals totals;
    };
    std::vector<Named> copy;
    for (size_t room = 64;; room *= 2) {
        copy.clear();
        copy.reserve(room);
        std::lock_guard<std::mutex> guard(stats_mutex);
        if (tag_ids.size() > room) continue;
        // The map is ordered by name, which gives the visitor its sorted tags.
        for (const auto& [name, id] : tag_ids) {
            Named named{};
            snprintf(named.tag, sizeof named.tag, "%s", name.c_str());
            const auto found = callsite_totals.find(id);
            if (found != callsite_totals.end()) named.totals = found->second;
            copy.push_back(named);
        }
        break;
    }
    for (const Named& named : copy) {
        testjvm_totals out;
        fillTotals(named.totals, &out);
        visit(named.tag, &out, context);
    }
}

}  // extern "C"
