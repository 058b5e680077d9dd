// Replays one fixed workload once for each k, in a child process of its
// own, with the stand-in refusing the k-th request made of the JVM
// allocator: data blocks, node blocks, the lock array and the free-list
// table alike. Each run must not crash, must report the refused allocation
// to its caller as null (and only that one), must lose and misroute no
// block, must leak nothing but the library's bookkeeping, and must work
// normally once requests succeed again.
#include <jni.h>

#include "vorlap/dbgmalloc.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bookkeeping_tags.h"
#include "fake_jni_env.h"
#include "stand_in_jvm.h"

namespace {

using vorlap::node_block_tag;

struct Held {
    void* block;
    bool raw;
};

// Why a child failed, written to its standard error.
int fail(unsigned long k, const std::string& why) {
    fprintf(stderr, "k=%lu: %s\n", k, why.c_str());
    return 1;
}

// The refused request, if it was made since `since`.
bool refusedSince(size_t since, testjvm_call* refused) {
    for (size_t i = since; i < testjvm_call_count(); ++i) {
        testjvm_call call{};
        testjvm_call_at(i, &call);
        if (call.refused) {
            *refused = call;
            return true;
        }
    }
    return false;
}

void switchOver() {
    vorlap_test::FakeJniEnv host(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(host.env());
}

// One operation of the workload: it allocates (or resizes) and returns the
// block, null on failure.
struct Operation {
    const char* name;
    void* (*run)(std::vector<Held>& held);
    bool raw;
};

void* lastTracked(std::vector<Held>& held) {
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        if (!it->raw) return it->block;
    return nullptr;
}

const Operation operations[] = {
    {"malloc", [](std::vector<Held>&) { return dbgMalloc(40, "sweep.cpp:1", 1); }, false},
    {"calloc", [](std::vector<Held>&) { return dbgCalloc(6, 20, "sweep.cpp:2", 2); }, false},
    {"strdup", [](std::vector<Held>&) { return static_cast<void*>(dbgStrdup("sweep", "sweep.cpp:3", 3)); }, false},
    {"strndup", [](std::vector<Held>&) { return static_cast<void*>(dbgStrndup("sweeping", 5, "sweep.cpp:4", 4)); }, false},
    {"raw", [](std::vector<Held>&) { return dbgRawMalloc(24, "sweep.cpp:5", 5); }, true},
    {"malloc_large", [](std::vector<Held>&) { return dbgMalloc(5000, "sweep.cpp:6", 1); }, false},
};

// Resizes the newest tracked block; on success it replaces it in `held`.
void* resizeNewest(std::vector<Held>& held, size_t size) {
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->raw) continue;
        void* resized = dbgRealloc(it->block, size, "sweep.cpp:7", 6);
        if (resized != nullptr) it->block = resized;
        return resized;
    }
    return nullptr;
}

// Runs the workload. With `k` set, the k-th JVM request is refused and the
// checks name k. Returns the number of failures.
int workload(unsigned long k, bool expect_refusal_possible) {
    std::vector<Held> held;
    int failures = 0;

    // Before the switch-over: libc.
    for (const Operation& op : operations) {
        void* block = op.run(held);
        if (block == nullptr) failures += fail(k, std::string("libc refused ") + op.name);
        if (op.raw)
            dbgRawFree(block);  // the raw pair stays on one side
        else
            held.push_back({block, false});
    }

    size_t since = testjvm_call_count();
    switchOver();
    testjvm_call refused{};
    if (refusedSince(since, &refused)) {
        // The lock array or the free-list table: tracking stays off until a
        // later attempt succeeds.
        switchOver();
    }

    // After the switch-over: every allocating entry point, and resizes that
    // move blocks across the registry.
    testjvm_set_realloc_mode(TESTJVM_REALLOC_MOVE);
    for (int round = 0; round < 3; ++round) {
        for (const Operation& op : operations) {
            since = testjvm_call_count();
            errno = 0;
            void* block = op.run(held);
            const bool was_refused = refusedSince(since, &refused);
            if (block == nullptr) {
                if (!was_refused) failures += fail(k, std::string(op.name) + " returned null with nothing refused");
                if (errno != ENOMEM) failures += fail(k, std::string(op.name) + ": errno is not the allocator's ENOMEM");
            } else {
                if (was_refused) failures += fail(k, std::string(op.name) + " hid a refused request from its caller");
                held.push_back({block, op.raw});
            }
        }
        for (size_t size : {static_cast<size_t>(3000), static_cast<size_t>(12)}) {
            since = testjvm_call_count();
            void* before = lastTracked(held);
            void* resized = resizeNewest(held, size);
            const bool was_refused = refusedSince(since, &refused);
            if (resized == nullptr && !was_refused) failures += fail(k, "realloc returned null with nothing refused");
            // A refused node block during a move is absorbed: the old record
            // carries the new address, so the caller's resize succeeded.
            if (resized != nullptr && was_refused && strcmp(refused.tag, node_block_tag) != 0)
                failures += fail(k, "realloc hid its own refused request");
            if (resized == nullptr && !testjvm_is_live(before))
                failures += fail(k, "a refused realloc lost the block");
        }
        // Free half of what is held, in an order that mixes owners.
        for (size_t i = 0; i < held.size(); i += 2) {
            if (held[i].raw)
                dbgRawFree(held[i].block);
            else
                dbgFree(held[i].block);
            held[i].block = nullptr;
        }
        std::vector<Held> kept;
        for (const Held& h : held)
            if (h.block != nullptr) kept.push_back(h);
        held.swap(kept);
    }
    for (const Held& h : held) {
        if (h.raw)
            dbgRawFree(h.block);
        else
            dbgFree(h.block);
    }

    if (testjvm_count_calls(TESTJVM_FREE, "") == 0) failures += fail(k, "tracking never served a block");

    // Nothing but bookkeeping is left with the JVM.
    testjvm_totals all{};
    testjvm_totals bookkeeping{};
    testjvm_totals_all(&all);
    testjvm_category_totals(24, &bookkeeping);
    if (all.live_blocks != bookkeeping.live_blocks)
        failures += fail(k, std::to_string(all.live_blocks - bookkeeping.live_blocks) + " JVM blocks leaked");
    if (!expect_refusal_possible && refusedSince(0, &refused)) failures += fail(k, "a request was refused");
    return failures;
}

// A child process: refuse the k-th request, run the workload, then run it
// again with every request granted. Exit status 0 when all checks held.
int child(unsigned long k) {
    testjvm_reset();
    testjvm_refuse_nth(k);
    int failures = workload(k, true);
    testjvm_call refused{};
    if (k != 0 && !refusedSince(0, &refused)) return 3;  // k beyond the workload: the sweep is done
    testjvm_reset();
    failures += workload(k, false);
    return failures == 0 ? 0 : 1;
}

TEST(FaultSweep, EveryRefusedRequestIsHandledSoundly) {
    unsigned long swept = 0;
    for (unsigned long k = 1; k < 1000; ++k) {
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(child(k));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "k=" << k << ": the process crashed (signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
        if (WEXITSTATUS(status) == 3) break;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "k=" << k << " failed a check; see its message above";
        ++swept;
    }
    // The workload makes a few dozen requests; each was refused once.
    EXPECT_GT(swept, 30u);
    RecordProperty("requests_swept", std::to_string(swept));
}

}  // namespace
