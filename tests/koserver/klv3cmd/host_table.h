#pragma once
// The test servers' `config` rows take a system's card hosts as one
// comma-separated text; the hardware library takes them as a table of one
// 16-character text per card.

#include <cstddef>
#include <string>
#include <vector>

namespace klv3cmd_test {

// The first `ncards` hosts of `hosts` ("a,b,c"), each cut to 15 characters
// and NUL-padded to 16; missing hosts stay empty.
inline std::vector<char> host_table(const char *hosts, int ncards) {
    std::vector<char> names(16 * static_cast<std::size_t>(ncards > 0 ? ncards : 1), '\0');
    std::string list = hosts ? hosts : "";
    for (int i = 0; i < ncards && !list.empty(); ++i) {
        const std::string host = list.substr(0, list.find(','));
        list = list.size() > host.size() ? list.substr(host.size() + 1) : "";
        host.copy(names.data() + 16 * static_cast<std::size_t>(i), 15);
    }
    return names;
}

} // namespace klv3cmd_test
