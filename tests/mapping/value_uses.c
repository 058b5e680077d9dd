/* Heap names used as values: a destructor callback and a table of hooks
 * must route every block to its owner. */
#include <stdlib.h>
#include <string.h>

#include "mapping_case.h"

struct hooks {
    void* (*allocate)(size_t);
    void* (*allocate_zeroed)(size_t, size_t);
    void* (*resize)(void*, size_t);
    void (*release)(void*);
    char* (*copy)(const char*);
};

struct list {
    void* items[4];
    size_t count;
};

static void destroyList(struct list* list, void (*destroy)(void*)) {
    for (size_t i = 0; i < list->count; ++i) destroy(list->items[i]);
    list->count = 0;
}

int main(void) {
    const struct hooks hooks = {malloc, calloc, realloc, free, strdup};

    /* Blocks from before the switch-over go back to libc through the hooks. */
    struct list list = {{hooks.allocate(16), hooks.copy("early")}, 2};
    mapping_switch_on();
    list.items[list.count++] = hooks.allocate_zeroed(4, 8);
    list.items[list.count++] = hooks.copy("late");
    CHECK(!mapping_is_jvm_block(list.items[0]) && !mapping_is_jvm_block(list.items[1]));
    CHECK(mapping_is_jvm_block(list.items[2]) && mapping_is_jvm_block(list.items[3]));
    /* Through a pointer there is no calling line: the tag names the file. */
    CHECK(mapping_tag_is(mapping_tag_of(list.items[2]), "value_uses.c", 0));
    CHECK(mapping_category_of(list.items[3]) == VORLAP_TRACK_CATEGORY);

    void* grown = hooks.resize(list.items[2], 4096);
    CHECK(mapping_is_jvm_block(grown));
    list.items[2] = grown;
    void* fresh = hooks.resize(NULL, 8);
    CHECK(mapping_is_jvm_block(fresh));
    hooks.release(fresh);

    const size_t frees_before = mapping_jvm_frees();
    destroyList(&list, free);
    CHECK(mapping_jvm_frees() == frees_before + 2);

    /* The same name called directly carries its own line. */
    void* direct = malloc(24);
    CHECK(mapping_tag_is(mapping_tag_of(direct), "value_uses.c", __LINE__ - 1));
    void (*release)(void*) = free;
    release(direct);
    CHECK(!mapping_is_jvm_block(direct));
    return mapping_finish("value_uses");
}
