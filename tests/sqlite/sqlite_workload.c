/* A workload of SQLite's breadth, the same source built plainly and with
 * the heap mapping: tables, indexes, blobs, transactions, JSON, recursive
 * queries, several connections to one database and several threads. The
 * output depends only on the arguments, so a plain run and a mapped run
 * must print the same. The hooks in sqlite_workload.h let the mapped build
 * switch tracking on part-way through, while the threads run. */
#include <pthread.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sqlite_workload.h"

enum { MAX_THREADS = 16 };

/* One per thread, written by that thread alone while it runs; main reads it only after the join,
   so no lock is needed. Once failed is set, work starts no further round. */
struct worker {
    int index;
    int rounds;
    const char* path;
    uint64_t checksum;
    long rows;
    int failed;
};

static int threads = 4;
/* Guarded by halfway_lock; each worker adds one when it reaches its middle round. */
static int halfway_count = 0;
static pthread_mutex_t halfway_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t halfway_reached = PTHREAD_COND_INITIALIZER;

/* Xorshift: the state must not be zero, because zero would yield zero for ever. */
static uint64_t nextRandom(uint64_t* state) {
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

/* FNV-1a with 64-bit wrap-around. The result depends on byte order, so queries folded into it need
   a fixed row order. A size of zero leaves the sum alone and never touches data, which may then be
   null. */
static void mix(uint64_t* sum, const void* data, size_t size) {
    const unsigned char* bytes = data;
    for (size_t i = 0; i < size; ++i) *sum = (*sum ^ bytes[i]) * 1099511628211u;
}

/* Runs every statement in sql up to the first error. Main passes a null w for the schema and
   relies on the return value; workers rely on the failed flag instead. */
static int run(sqlite3* db, const char* sql, struct worker* w) {
    char* error = NULL;
    if (sqlite3_exec(db, sql, NULL, NULL, &error) != SQLITE_OK) {
        fprintf(stderr, "thread %d: %s: %s\n", w ? w->index : -1, sql, error);
        sqlite3_free(error);
        if (w) w->failed = 1;
        return 0;
    }
    return 1;
}

/* Folds every row of a query into the worker's checksum. */
static void fold(sqlite3* db, const char* sql, struct worker* w) {
    sqlite3_stmt* statement = NULL;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, NULL) != SQLITE_OK) {
        fprintf(stderr, "thread %d: %s: %s\n", w->index, sql, sqlite3_errmsg(db));
        w->failed = 1;
        return;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            /* The blob call comes first because it may convert a number to text, and the byte
               count must describe the converted value. An SQL NULL gives zero bytes and mixes in
               nothing. */
            const void* value = sqlite3_column_blob(statement, c);
            mix(&w->checksum, value, (size_t)sqlite3_column_bytes(statement, c));
        }
        ++w->rows;
    }
    sqlite3_finalize(statement);
}

static void round_(sqlite3* shared, sqlite3* own, struct worker* w, int round, uint64_t* random) {
    /* Gives each round its own ids: worker 2 in round 3 uses 2003000 to 2003039. Round 1000 would
       run into the next worker's range, so ids stay distinct for up to 1000 rounds. */
    const int base = w->index * 1000000 + round * 1000;
    sqlite3_stmt* insert = NULL;
    /* Takes the write lock at once, so the wait for other writers happens here, under the busy
       timeout, and not in the middle of the transaction. */
    run(shared, "BEGIN IMMEDIATE", w);
    sqlite3_prepare_v2(shared, "INSERT INTO items(id, owner, name, price, data) VALUES (?, ?, ?, ?, ?)", -1,
                       &insert, NULL);
    for (int i = 0; i < 40; ++i) {
        char name[64];
        unsigned char blob[2048];
        const size_t blob_size = (size_t)(nextRandom(random) % sizeof blob);
        for (size_t b = 0; b < blob_size; ++b) blob[b] = (unsigned char)nextRandom(random);
        snprintf(name, sizeof name, "item-%d-%llu", base + i, (unsigned long long)(nextRandom(random) % 997));
        sqlite3_bind_int(insert, 1, base + i);
        sqlite3_bind_int(insert, 2, w->index);
        /* SQLITE_TRANSIENT makes SQLite copy the bytes; name and blob are locals of the loop body,
           while the bindings outlive each pass. */
        sqlite3_bind_text(insert, 3, name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 4, (double)(nextRandom(random) % 100000) / 100.0);
        sqlite3_bind_blob(insert, 5, blob, (int)blob_size, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) w->failed = 1;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    /* The doubled percent signs reach SQL as one. Tags are added before the delete, so all 40
       items get one; the delete then removes offsets 0, 5, up to 35, leaving 32 items. */
    char* sql = sqlite3_mprintf(
        "INSERT INTO tags(item_id, tag) SELECT id, 'tag' || (id %% 7) FROM items WHERE id BETWEEN %d AND %d;"
        "UPDATE items SET price = price * 1.1, name = upper(name) WHERE id BETWEEN %d AND %d AND id %% 3 = 0;"
        "DELETE FROM items WHERE id BETWEEN %d AND %d AND id %% 5 = 0;",
        base, base + 39, base, base + 39, base, base + 39);
    run(shared, sql, w);
    sqlite3_free(sql);
    /* Every other round is rolled back. */
    run(shared, round % 2 ? "ROLLBACK" : "COMMIT", w);

    /* Only this worker's rows are read, so the other threads' progress cannot change the checksum.
       Every name contains its item's id, so sorting by name leaves no ties. */
    sql = sqlite3_mprintf(
        "SELECT i.id, i.name, round(i.price, 2), length(i.data), hex(substr(i.data, 1, 8)), group_concat(t.tag)"
        " FROM items i LEFT JOIN tags t ON t.item_id = i.id WHERE i.owner = %d GROUP BY i.id ORDER BY i.name",
        w->index);
    fold(shared, sql, w);
    sqlite3_free(sql);

    /* The worker's own in-memory database: JSON, a recursive query, sorting. */
    sql = sqlite3_mprintf(
        "INSERT INTO notes(body) SELECT json_object('round', %d, 'n', value, 'squares', json_array(value * value))"
        " FROM (WITH RECURSIVE c(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM c WHERE value < 50)"
        " SELECT value FROM c);",
        round);
    run(own, sql, w);
    sqlite3_free(sql);
    /* Values run from 1 to 50, so the limit keeps 50 down to 31. The counts grow as rounds add
       more notes. */
    fold(own,
         "SELECT json_extract(body, '$.n') AS n, json_extract(body, '$.squares[0]'), count(*)"
         " FROM notes GROUP BY n ORDER BY n DESC LIMIT 20",
         w);
    /* Happens in rounds 3, 7, 11 and so on. VACUUM cannot run inside a transaction, and none is
       open on this connection. */
    if (round % 4 == 3) run(own, "DELETE FROM notes WHERE rowid % 2 = 0; VACUUM;", w);
}

static void* work(void* argument) {
    struct worker* w = argument;
    /* The seed depends on the index alone, so a worker draws the same sequence in every run. */
    uint64_t random = 0x9E3779B97F4A7C15u + (uint64_t)w->index;
    sqlite3* shared = NULL;
    sqlite3* own = NULL;
    if (sqlite3_open(w->path, &shared) != SQLITE_OK || sqlite3_open(":memory:", &own) != SQLITE_OK) {
        w->failed = 1;
        return NULL;
    }
    sqlite3_busy_timeout(shared, 60000);
    run(shared, "PRAGMA synchronous = OFF", w);
    run(own, "CREATE TABLE notes(body TEXT); CREATE INDEX notes_n ON notes(json_extract(body, '$.n'));", w);
    for (int round = 0; round < w->rounds && !w->failed; ++round) {
        /* With 24 rounds this is reached before round 12. The worker reports and carries on
           without waiting, so the switch-over meets running threads. */
        if (round == w->rounds / 2) {
            pthread_mutex_lock(&halfway_lock);
            ++halfway_count;
            pthread_cond_signal(&halfway_reached);
            pthread_mutex_unlock(&halfway_lock);
        }
        round_(shared, own, w, round, &random);
    }
    sqlite3_close(own);
    sqlite3_close(shared);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DATABASE [threads] [rounds]\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    if (argc > 2) threads = atoi(argv[2]);
    const int rounds = argc > 3 ? atoi(argv[3]) : 24;
    /* The arrays below hold MAX_THREADS entries. At least two rounds are needed so that one comes
       before the half-way point; text that is not a number becomes 0 and is refused. */
    if (threads < 1 || threads > MAX_THREADS || rounds < 2) return 2;
    /* A database left by an earlier run would make the CREATE TABLE statements fail. */
    remove(path);
    workload_starting();

    sqlite3* db = NULL;
    if (sqlite3_open(path, &db) != SQLITE_OK) return 1;
    if (!run(db,
             "PRAGMA synchronous = OFF;"
             /* A rollback journal: the WAL index is read without locks on purpose,
              * which ThreadSanitizer cannot tell from a race. */
             "CREATE TABLE items(id INTEGER PRIMARY KEY, owner INTEGER, name TEXT, price REAL, data BLOB);"
             "CREATE INDEX items_name ON items(name);"
             "CREATE INDEX items_owner ON items(owner, price);"
             "CREATE TABLE tags(item_id INTEGER REFERENCES items(id) ON DELETE CASCADE, tag TEXT);"
             "CREATE INDEX tags_item ON tags(item_id);",
             NULL)) {
        return 1;
    }

    struct worker workers[MAX_THREADS];
    pthread_t ids[MAX_THREADS];
    for (int i = 0; i < threads; ++i) {
        workers[i] = (struct worker){i, rounds, path, 14695981039346656037u, 0, 0};
        pthread_create(&ids[i], NULL, work, &workers[i]);
    }
    /* Tracking comes on while the workers run, their connections open. */
    pthread_mutex_lock(&halfway_lock);
    while (halfway_count < threads) pthread_cond_wait(&halfway_reached, &halfway_lock);
    /* Released before the hook, so the lock is not held while tracking is switched on. */
    pthread_mutex_unlock(&halfway_lock);
    workload_halfway();
    for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);

    int failed = 0;
    for (int i = 0; i < threads; ++i) {
        /* Printed in index order, not in the order of finishing, to keep the output repeatable. */
        printf("thread %d: %ld rows, checksum %016llx\n", i, workers[i].rows,
               (unsigned long long)workers[i].checksum);
        failed |= workers[i].failed;
    }
    struct worker total = {-1, 0, path, 14695981039346656037u, 0, 0};
    fold(db, "SELECT count(*), sum(length(data)), round(sum(price), 2) FROM items", &total);
    fold(db, "SELECT tag, count(*) FROM tags GROUP BY tag ORDER BY tag", &total);
    /* The check's result rows enter the checksum, so a damaged database changes the printed line. */
    fold(db, "PRAGMA integrity_check", &total);
    printf("database: %ld rows, checksum %016llx\n", total.rows, (unsigned long long)total.checksum);
    sqlite3_close(db);
    /* Shutdown requires every connection to be closed: the workers closed theirs before the join,
       and main's was closed just above. */
    sqlite3_shutdown();
    workload_finished();
    return failed || total.failed;
}
