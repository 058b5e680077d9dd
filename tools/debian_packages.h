// Which installed Debian package holds a file, from dpkg's own lists of
// the files each package installed: so that a frame no symbol covers can
// name the debug package that would.
#ifndef VORLAP_TOOLS_DEBIAN_PACKAGES_H
#define VORLAP_TOOLS_DEBIAN_PACKAGES_H

#include <map>
#include <string>

namespace vorlap_tool {

class DebianPackages {
public:
    // info_dir: dpkg's database of lists (/var/lib/dpkg/info).
    explicit DebianPackages(std::string info_dir = "/var/lib/dpkg/info");

    // The package ("libsqlite3-0", without its architecture) that installed
    // path (as given, as its links resolve, or under the merged /usr), or "".
    std::string owner(const std::string& path);

private:
    void load();
    std::string info_dir_;
    bool loaded_ = false;
    std::map<std::string, std::string> owners_;  // file -> package
};

}  // namespace vorlap_tool

#endif
