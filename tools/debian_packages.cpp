// The lists are read once, on the first question: a few hundred small
// files.
#include "debian_packages.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <vector>

namespace vorlap_tool {

DebianPackages::DebianPackages(std::string info_dir) : info_dir_(std::move(info_dir)) {}

void DebianPackages::load() {
    // Set before the directory is opened, so a missing one is not tried again and every owner is
    // then "".
    loaded_ = true;
    DIR* dir = opendir(info_dir_.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".list") != 0) continue;
        std::string package = name.substr(0, name.size() - 5);
        package = package.substr(0, package.find(':'));  // "libsqlite3-0:amd64"
        std::ifstream list(info_dir_ + "/" + name);
        // emplace keeps the first package seen for a path that several lists name, such as a
        // shared directory.
        for (std::string file; std::getline(list, file);)
            if (!file.empty()) owners_.emplace(file, package);
    }
    closedir(dir);
}

std::string DebianPackages::owner(const std::string& path) {
    if (!loaded_) load();
    // Order is precedence: the path as given, then as resolved, then their /usr counterparts.
    std::vector<std::string> candidates{path};
    if (char* real = realpath(path.c_str(), nullptr)) {
        candidates.emplace_back(real);
        free(real);
    }
    // Merged /usr: /lib/x is /usr/lib/x, and either may be the one listed.
    for (size_t i = 0, n = candidates.size(); i < n; ++i) {
        // Each push_back below may reallocate and leave c dangling, so c is read only to build the
        // new string beforehand. /usr/lib/x adds /lib/x, and the fixed n keeps added entries from
        // being expanded again.
        const std::string& c = candidates[i];
        if (c.rfind("/usr/", 0) == 0)
            candidates.push_back(c.substr(4));
        else if (c.rfind("/", 0) == 0)
            candidates.push_back("/usr" + c);
    }
    for (const std::string& c : candidates) {
        const auto found = owners_.find(c);
        if (found != owners_.end()) return found->second;
    }
    return "";
}

}  // namespace vorlap_tool
