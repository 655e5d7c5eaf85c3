#include "PortList.h"

#include <algorithm>
#include <cctype>

void SortPortList(std::vector<TPortInfo>& ports) {
    const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    std::sort(ports.begin(), ports.end(), [&](const TPortInfo& a, const TPortInfo& b) {
        return std::lexicographical_compare(a.Name.begin(), a.Name.end(), b.Name.begin(),
                                            b.Name.end(),
                                            [&](char x, char y) { return lower(x) < lower(y); });
    });
}
