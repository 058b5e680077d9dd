// vorlap-report: reads what the agent and the development allocator write.
//   vorlap-report symbolize [--debug-dir DIR]... [--lib-dir DIR]...
//                           [--drop REGEX]... [--keep REGEX]... [FILE]
// names every tag in FILE (or standard input): each frame's function and
// offset, and with debug information its line and the functions inlined
// there; and for a chain, the function that wanted the memory.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "symbolizer.h"
#include "tag_names.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: vorlap-report symbolize [--debug-dir DIR]... [--lib-dir DIR]...\n"
                 "                               [--drop REGEX]... [--keep REGEX]... [FILE]\n"
                 "  names every <file>+0x<offset> tag in FILE (standard input when none);\n"
                 "  --drop and --keep: functions taken for allocation wrappers, or never\n");
    return 2;
}

int symbolize(int argc, char** argv) {
    std::vector<std::string> debug_dirs, library_dirs, drop, keep;
    const char* input = nullptr;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        if ((word == "--debug-dir" || word == "--lib-dir") && i + 1 < argc) {
            (word == "--debug-dir" ? debug_dirs : library_dirs).emplace_back(argv[++i]);
        } else if ((word == "--drop" || word == "--keep") && i + 1 < argc) {
            const std::string pattern = argv[++i];
            try {
                std::regex check(pattern);
            } catch (const std::regex_error& e) {
                std::fprintf(stderr, "vorlap-report: %s %s: not a regular expression (%s)\n", word.c_str(),
                             pattern.c_str(), e.what());
                return 2;
            }
            (word == "--drop" ? drop : keep).push_back(pattern);
        } else if (word.rfind("--", 0) == 0 || input != nullptr) {
            return usage();
        } else {
            input = argv[i];
        }
    }
    std::string text;
    if (input != nullptr) {
        std::ifstream file(input, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "vorlap-report: cannot read %s: %s\n", input, std::strerror(errno));
            return 1;
        }
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    vorlap_tool::Symbolizer symbolizer(debug_dirs, library_dirs);
    const vorlap_tool::WrapperRule rule(drop, keep);
    vorlap_tool::DebianPackages packages;
    std::cout << vorlap_tool::symbolizeText(text, symbolizer, rule, &packages);
    return std::cout.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (std::strcmp(argv[1], "symbolize") == 0) return symbolize(argc - 2, argv + 2);
    return usage();
}
