// Patterns on POSIX: glob(3) and fnmatch(3), as the shell has them.
#include "Candidates.h"

#include <climits>
#include <cstdlib>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>

namespace {

class TPosixPathSearch final : public TPathSearch {
public:
    std::vector<std::string> Glob(const std::string& pattern) const override {
        const std::string full =
            pattern.find('/') == std::string::npos ? "/dev/" + pattern : pattern;
        glob_t found{};
        std::vector<std::string> paths;
        if (glob(full.c_str(), 0, nullptr, &found) == 0)
            paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
        globfree(&found);
        return paths;
    }

    bool Matches(const std::string& pattern, const std::string& text) const override {
        return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
    }

    std::optional<TPortNoteKind> NotASerialLine(const std::string& path) const override {
        struct stat status {};
        if (stat(path.c_str(), &status) < 0)
            return TPortNoteKind::Gone;
        if (S_ISDIR(status.st_mode))
            return TPortNoteKind::Directory;
        if (!S_ISCHR(status.st_mode))
            return TPortNoteKind::NotASerialLine;
        return {};
    }

    std::string Resolved(const std::string& path) const override {
        const std::string full = path.find('/') == std::string::npos ? "/dev/" + path : path;
        char resolved[PATH_MAX];
        return realpath(full.c_str(), resolved) != nullptr ? std::string(resolved) : full;
    }
};

} // namespace

const TPathSearch& SystemPathSearch() {
    static const TPosixPathSearch search;
    return search;
}
