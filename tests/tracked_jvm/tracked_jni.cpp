// A JNI library built plainly, as a vendor ships one: C++ containers,
// strings, exceptions, new and delete, C heap calls, getline into a buffer
// of its own, blocks handed to zlib and SQLite (one with free as its
// destructor), and state built when the library loads, changed later.
#include <dlfcn.h>
#include <jni.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "stand_in_jvm.h"

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Built at load, before the agent has redirected anything: its nodes are
// libc's; later inserts are the JVM's, and erases release both kinds.
std::mutex shared_lock;
// The table is allocated on the first call and never deleted, so no destructor runs for it at
// exit. The static's initializer runs once even when threads race to it, but the map it returns
// has no protection of its own: containers holds shared_lock while changing it. Each key, such as
// "loaded key number 7" at 19 characters, is too long for libstdc++'s 15-character inline buffer,
// so its text takes a heap block besides the node's.
std::map<std::string, long>& shared() {
    static std::map<std::string, long>* table = [] {
        auto* t = new std::map<std::string, long>;
        for (int i = 0; i < 64; ++i) (*t)["loaded key number " + std::to_string(i)] = i;
        return t;
    }();
    return *table;
}
// Initializing this constant is what forces the first call to shared() during loading; without it
// the table would be built at the first work call instead.
const bool built_at_load = (shared(), true);

// For small seeds of zero or more the result does not depend on the seed: the words total 8900
// characters and the buckets add 8829, giving 17729.
long containers(int seed) {
    std::vector<std::string> words;
    // Lengths run from 20 to 69, beyond the inline buffer, so every word owns a heap block.
    for (int i = 0; i < 200; ++i) words.push_back(std::string(20 + (i + seed) % 50, static_cast<char>('a' + i % 26)));
    std::string joined;
    for (const std::string& w : words) joined += w;
    std::map<int, std::vector<int>> buckets;
    // Keys 0 to 18 get 14 entries and keys 19 to 36 get 13, so the vectors grow through several
    // reallocations.
    for (int i = 0; i < 500; ++i) buckets[i % 37].push_back(i * seed);
    long sum = static_cast<long>(joined.size());
    for (const auto& b : buckets) sum += static_cast<long>(b.second.size()) * b.first;
    // Taken only once the private containers are done with, and held to the return, since the
    // inserts and erases below change a table that all callers share.
    std::lock_guard<std::mutex> hold(shared_lock);
    auto& table = shared();
    for (int i = 0; i < 32; ++i) table["worker " + std::to_string(seed) + " key " + std::to_string(i)] = i;
    // Erases nodes made at load: seed 2 removes keys 2, 8, and so on up to 62. A repeat with the
    // same seed finds them gone, and erase then does nothing.
    for (int i = seed; i < 64; i += 6) table.erase("loaded key number " + std::to_string(i));
    // Leaves the 16 odd-numbered worker keys in the table, so live entries outlast the call; the
    // next round overwrites those and inserts the even ones again.
    for (int i = 0; i < 32; i += 2) table.erase("worker " + std::to_string(seed) + " key " + std::to_string(i));
    return sum;
}

// Every third pass throws and adds its message length, the others add i. With seed 0 seven passes
// throw, adding 290, and the rest add 127, for 417.
long exceptions(int seed) {
    long caught = 0;
    for (int i = 0; i < 20; ++i) {
        try {
            if ((i + seed) % 3 == 0) throw std::runtime_error("a message long enough to need the heap: " + std::to_string(i));
            // The array is released with delete[] at the end of each try block, so new[] and
            // delete[] stay paired.
            std::unique_ptr<int[]> data(new int[100 + i]);
            data[0] = i;
            caught += data[0];
        } catch (const std::exception& e) {
            caught += static_cast<long>(strlen(e.what()));
        }
    }
    return caught;
}

// Adds the length of "seed N" to the 4 characters strndup keeps, so seed 7 gives 6 + 4 = 10; the
// calloc'd element contributes zero.
long cHeap(int seed) {
    char* text = static_cast<char*>(malloc(16));
    snprintf(text, 16, "seed %d", seed);
    // Sizes double from 64 to 32768 bytes. realloc carries the text along and may move the block,
    // hence the reassignment on each pass.
    for (int i = 0; i < 10; ++i) text = static_cast<char*>(realloc(text, 64u << i));
    int* zeros = static_cast<int*>(calloc(100, sizeof(int)));
    char* copy = strdup(text);
    char* prefix = strndup(text, 4);
    const long result = static_cast<long>(strlen(copy) + strlen(prefix)) + zeros[99];
    free(prefix);
    free(copy);
    free(zeros);
    free(text);
    return result;
}

long lines(int seed) {
    static const char text[] = "first\na second line, longer than the buffer it starts in\nthird\n";
    // The length leaves out the terminating NUL, which would otherwise be read as one more line.
    FILE* in = fmemopen(const_cast<char*>(text), sizeof text - 1, "r");
    if (in == nullptr) return -1;
    size_t capacity = 4;
    // getline may realloc this buffer, so it has to come from malloc. Four bytes cannot hold even
    // "first\n" with its NUL, so the first read already grows it.
    char* buffer = static_cast<char*>(malloc(capacity));
    long total = seed;
    // The lines measure 6, 51 and 6 characters with their newlines, so the result is seed + 63;
    // getline's -1 at the end stops the loop.
    for (ssize_t n; (n = getline(&buffer, &capacity, in)) > 0;) total += n;
    free(buffer);
    fclose(in);
    return total;
}

// zlib's own allocator, and a stream whose allocator is this library's.
voidpf zallocHere(voidpf, uInt items, uInt size) { return calloc(items, size); }
// Must match zallocHere: blocks from calloc go back through free. The opaque pointer is ignored by
// both.
void zfreeHere(voidpf, voidpf block) { free(block); }

// Returns the packed size, or -1, -2 or -3 when compressing, setting up inflation or the round
// trip fails.
long compressed(int seed) {
    std::string input;
    for (int i = 0; i < 2000; ++i) input += "line " + std::to_string(i % (10 + seed)) + "\n";
    // Goes into compress as the room available and comes out as the bytes written, which avail_in
    // later relies on.
    uLongf size = compressBound(input.size());
    std::vector<Bytef> packed(size);
    if (compress(packed.data(), &size, reinterpret_cast<const Bytef*>(input.data()), input.size()) != Z_OK) return -1;
    // Zeroed because inflateInit reads next_in, avail_in and opaque besides the two allocator
    // functions, which must be set before that call.
    z_stream stream{};
    stream.zalloc = zallocHere;
    stream.zfree = zfreeHere;
    if (inflateInit(&stream) != Z_OK) return -2;
    std::vector<Bytef> unpacked(input.size());
    stream.next_in = packed.data();
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = unpacked.data();
    stream.avail_out = static_cast<uInt>(unpacked.size());
    // The output buffer is exactly the original size, so a single Z_FINISH call can reach
    // Z_STREAM_END.
    const int status = inflate(&stream, Z_FINISH);
    // Comes before the status check so that the stream's state is released on the failure path
    // too.
    inflateEnd(&stream);
    if (status != Z_STREAM_END || memcmp(unpacked.data(), input.data(), input.size()) != 0) return -3;
    return static_cast<long>(size);
}

// SQLite owns the bound text and releases it with this library's free.
long database(int seed) {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return -1;
    sqlite3_exec(db, "CREATE TABLE t(k INTEGER, v TEXT)", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < 200; ++i) {
        char* value = strdup(("value " + std::to_string(i * (seed + 1))).c_str());
        sqlite3_bind_int(insert, 1, i);
        // Length -1 means up to the NUL. Ownership passes here, so this function must not free
        // value itself; sqlite3_reset keeps bindings, so each text lives until the next bind
        // replaces it or the statement is finalized.
        sqlite3_bind_text(insert, 2, value, -1, free);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT sum(length(v)) FROM t", -1, &query, nullptr);
    // Stays -2 if the query yields no row. With seed 0 the values are "value 0" to "value 199",
    // whose lengths sum to 1690.
    long total = -2;
    if (sqlite3_step(query) == SQLITE_ROW) total = sqlite3_column_int64(query, 0);
    sqlite3_finalize(query);
    // Both statements are finalized first, because sqlite3_close refuses to close a connection
    // that still has any.
    sqlite3_close(db);
    return total;
}

// C++ alone, and plenty of it: strings grown by appends and formatting,
// ordered and hashed maps, vectors of strings, exceptions with messages.
// Almost all of it is allocated by libstdc++'s own out-of-line code.
long cxxOnly(int seed) {
    std::map<std::string, std::vector<std::string>> index;
    std::unordered_map<std::string, long> counts;
    long total = 0;
    for (int i = 0; i < 3000; ++i) {
        // 7919 shares no factor with 1000, so with a small non-negative seed each number comes up
        // three times in the 3000 passes, in scattered order.
        std::string word = "entry-" + std::to_string((i * 7919 + seed) % 1000);
        word.append(static_cast<size_t>(i % 40), static_cast<char>('a' + i % 26));
        std::ostringstream line;
        line << word << ':' << i << ':' << seed;
        index[word.substr(0, 10)].push_back(line.str());
        counts[word] += i;
        try {
            if (i % 97 == 0) throw std::runtime_error("a long enough message for the heap: " + word);
        } catch (const std::exception& e) {
            total += static_cast<long>(strlen(e.what()));
        }
    }
    for (const auto& entry : index) total += static_cast<long>(entry.second.size() * entry.first.size());
    // The hashed map's iteration order does not matter, as the terms are only added up.
    for (const auto& entry : counts) total += entry.second % 13;
    return total;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_TrackedLibraries_cxxWork(JNIEnv*, jclass, jint seed) {
    long result = 0;
    for (int round = 0; round < 1; ++round) result += cxxOnly(seed + round);
    return result;
}

// Each round repeats the same seed, so later rounds meet the table as the earlier ones left it.
JNIEXPORT jlong JNICALL Java_TrackedLibraries_work(JNIEnv*, jclass, jint seed) {
    long result = 0;
    for (int round = 0; round < 5; ++round)
        result += containers(seed) + exceptions(seed) + cHeap(seed) + lines(seed) + compressed(seed) + database(seed);
    return built_at_load ? result : -1;
}

JNIEXPORT jstring JNICALL Java_TrackedLibraries_report(JNIEnv* env, jclass) {
    std::ostringstream out;
    // Looked up, not linked: the library is built plainly.
    auto categories = reinterpret_cast<decltype(&testjvm_visit_categories)>(dlsym(RTLD_DEFAULT, "testjvm_visit_categories"));
    auto callsites = reinterpret_cast<decltype(&testjvm_visit_callsites)>(dlsym(RTLD_DEFAULT, "testjvm_visit_callsites"));
    if (categories != nullptr && callsites != nullptr) {
        // A lambda without captures converts to the plain function pointer the visitor takes, so
        // the stream travels through the void* argument.
        categories([](int category, const testjvm_totals* t, void* to) {
            *static_cast<std::ostringstream*>(to) << "TRACKED-REPORT: category " << category << " " << t->total_blocks
                                                  << "\nTRACKED-REPORT: bytes " << category << " " << t->total_bytes
                                                  << "\n";
        }, &out);
        callsites([](const char* tag, const testjvm_totals* t, void* to) {
            *static_cast<std::ostringstream*>(to) << "TRACKED-REPORT: callsite " << tag << " " << t->total_blocks
                                                  << "\n";
        }, &out);
    }
    // If either lookup failed, the stream is empty and Java gets an empty string.
    return env->NewStringUTF(out.str().c_str());
}

}  // extern "C"
