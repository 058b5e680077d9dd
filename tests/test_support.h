// Small helpers shared by the tests.
#ifndef VORLAP_TESTS_TEST_SUPPORT_H
#define VORLAP_TESTS_TEST_SUPPORT_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

#ifndef VORLAP_TARGET_EMULATOR
#define VORLAP_TARGET_EMULATOR ""
#endif

namespace vorlap_test {

// The words that start one of the build's programs: in a cross build, the
// emulator comes first.
inline std::vector<std::string> targetProgram(std::vector<std::string> argv) {
    std::vector<std::string> words;
    std::istringstream emulator(VORLAP_TARGET_EMULATOR);
    for (std::string word; emulator >> word;) words.push_back(word);
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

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

inline std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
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

// How many times part occurs in text, without overlaps.
inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts argv[0] (searched on the PATH) with the process's environment plus
// `extra` ("NAME=value", replacing a variable of that name), standard input
// from /dev/null and standard output and error into files. -1 on failure.
inline pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                          const std::string& out_path, const std::string& err_path) {
    std::vector<std::string> environment(extra);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry(*variable);
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& e : extra) replaced = replaced || e.compare(0, name.size(), name) == 0;
        if (!replaced) environment.push_back(entry);
    }
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The exit status, or 128 + the signal that ended the process.
inline int waitProcess(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// The exit status, or -2 when the process outlived its time (and was killed).
inline int waitWithin(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        const timespec pause{0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    waitProcess(pid);
    return -2;
}

// True once the file holds text; false when it still does not after that
// many seconds.
inline bool waitForText(const std::string& path, const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (readFile(path).find(text) != std::string::npos) return true;
        const timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// A JDK found by the build: its major version and its bin/java.
struct Jdk {
    int major;
    std::string java;
};

inline void PrintTo(const Jdk& jdk, std::ostream* out) { *out << "JDK " << jdk.major << " at " << jdk.java; }

// A list that the build passes as "name=value|name=value|...".
inline std::vector<std::pair<std::string, std::string>> namedEntries(const std::string& list) {
    std::vector<std::pair<std::string, std::string>> entries;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('|', start);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(start, end - start);
        const size_t equals = entry.find('=');
        if (equals != std::string::npos) entries.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
        start = end + 1;
    }
    return entries;
}

// The build's list "major=path/bin/java|...", JDK 17 first.
inline std::vector<Jdk> jdksFrom(const std::string& list) {
    std::vector<Jdk> found;
    for (const auto& [major, java] : namedEntries(list)) found.push_back({atoi(major.c_str()), java});
    return found;
}

// A JDK's java for a program whose JNI library lies in library_dir, under
// checked JNI; later JDKs warn on System.loadLibrary unless native access
// is granted.
inline std::vector<std::string> javaWithJni(const Jdk& jdk, const std::string& library_dir,
                                            const std::string& classes) {
    std::vector<std::string> words{jdk.java, "-Xcheck:jni", "-Djava.library.path=" + library_dir, "-cp", classes};
    if (jdk.major >= 22) words.push_back("--enable-native-access=ALL-UNNAMED");
    return words;
}

// True when tag is "<path>:<line>" whose path is file or ends in "/file";
// *line is then its line number.
inline bool tagNamesFile(const std::string& tag, const std::string& file, long* line) {
    const size_t colon = tag.rfind(':');
    if (colon == std::string::npos || colon + 1 == tag.size()) return false;
    if (tag.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
    const std::string path = tag.substr(0, colon);
    const bool named = path == file || (path.size() > file.size() &&
                                        path.compare(path.size() - file.size(), file.size(), file) == 0 &&
                                        path[path.size() - file.size() - 1] == '/');
    if (named) *line = strtol(tag.c_str() + colon + 1, nullptr, 10);
    return named;
}

// A fresh directory under /tmp for one test's files, removed with them.
struct ScratchDirectory {
    explicit ScratchDirectory(const char* stem) {
        std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) path = buffer.data();
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    std::string path;
};

}  // namespace vorlap_test

#endif
