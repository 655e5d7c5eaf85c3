// Patterns on Windows: ports have names, not paths, so a pattern matches the names of the
// system's ports (PathMatchSpecA, the shell's own matching).
#include "Candidates.h"

#include "link/ComPort.h"

#include <algorithm>
#include <cctype>
#include <windows.h>

#include <shlwapi.h>

namespace {

class TWin32PathSearch final : public TPathSearch {
public:
    std::vector<std::string> Glob(const std::string& pattern) const override {
        std::vector<std::string> names;
        try {
            for (const TPortInfo& port : EnumComPorts())
                if (Matches(pattern, port.Name))
                    names.push_back(port.Name);
        } catch (const EComPort&) {
            // No list, no match: the caller says nothing matched.
        }
        return names;
    }

    bool Matches(const std::string& pattern, const std::string& text) const override {
        return PathMatchSpecA(text.c_str(), pattern.c_str()) != FALSE;
    }

    std::optional<TPortNoteKind> NotASerialLine(const std::string&) const override {
        return std::nullopt;
    }

    std::string Resolved(const std::string& path) const override {
        std::string upper = path;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return upper;
    }
};

} // namespace

const TPathSearch& SystemPathSearch() {
    static const TWin32PathSearch search;
    return search;
}
