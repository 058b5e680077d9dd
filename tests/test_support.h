// Small helpers shared by the tests.
#ifndef VORLAP_TESTS_TEST_SUPPORT_H
#define VORLAP_TESTS_TEST_SUPPORT_H

#include <stdio.h>

#include <string>
#include <vector>

namespace vorlap_test {

// Runs a shell command; its standard output, and the exit status in *status.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int rc = pclose(pipe);
    if (status != nullptr) *status = rc;
    return output;
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace vorlap_test

#endif
