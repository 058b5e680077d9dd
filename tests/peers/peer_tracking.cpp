// Linked into every program of a peer project's mapped build: tracking on
// before main, and at exit one line of what the stand-in saw appended to
// $VORLAP_PEER_REPORT: tracked requests, how many came under another
// category, how many carry a tag that names no file of the project
// (listed one base name a line in $VORLAP_PEER_FILES).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include <vorlap/dbgmalloc.h>

#include "bookkeeping_tags.h"
#include "fake_jni_env.h"
#include "stand_in_jvm.h"

namespace {

struct Seen {
    int category = 0;
    std::set<std::string> files;
    unsigned long requests = 0;
    unsigned long other_category = 0;
    unsigned long foreign_tags = 0;
    std::string first_foreign;
};

__attribute__((constructor)) void switchOn() {
    static vorlap_test::FakeJniEnv env(vorlap_test::propertyValue("true"));
    setInitialisationCompleteForWrappers(env.env());
}

__attribute__((destructor)) void report() {
    const char* path = getenv("VORLAP_PEER_REPORT");
    const char* files = getenv("VORLAP_PEER_FILES");
    const char* category = getenv("VORLAP_PEER_CATEGORY");
    if (path == nullptr || files == nullptr || category == nullptr) return;
    Seen seen;
    seen.category = atoi(category);
    if (FILE* list = fopen(files, "r")) {
        char line[512];
        while (fgets(line, sizeof line, list) != nullptr) {
            line[strcspn(line, "\n")] = '\0';
            seen.files.insert(line);
        }
        fclose(list);
    }
    testjvm_visit_categories(
        [](int category, const testjvm_totals* totals, void* context) {
            Seen& s = *static_cast<Seen*>(context);
            if (category != s.category && category != 24) s.other_category += totals->total_blocks;
        },
        &seen);
    testjvm_visit_callsites(
        [](const char* tag, const testjvm_totals* totals, void* context) {
            Seen& s = *static_cast<Seen*>(context);
            if (vorlap::isBookkeepingTag(tag)) return;
            s.requests += totals->total_blocks;
            std::string file(tag);
            file = file.substr(0, file.rfind(':'));
            file = file.substr(file.rfind('/') + 1);
            if (s.files.count(file) == 0) {
                s.foreign_tags += totals->total_blocks;
                if (s.first_foreign.empty()) s.first_foreign = tag;
            }
        },
        &seen);
    if (FILE* out = fopen(path, "a")) {
        fprintf(out, "requests=%lu other_category=%lu foreign_tags=%lu live=%zu first_foreign=%s\n", seen.requests,
                seen.other_category, seen.foreign_tags, testjvm_live_blocks(), seen.first_foreign.c_str());
        fclose(out);
    }
}

}  // namespace
