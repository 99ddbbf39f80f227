// libFuzzer harness: the VKM index file ("<dir>/AINDEX.NDX") as
// write-vkm-header reads it back, in a private temporary folder.  The first
// byte chooses a query (bit 0) or the writing of the next header; the rest
// is the index file (none at all when bit 1 is set).
//
// A query or a header refused leaves the index as it was; a header written
// advances the index to a sequence a query then reads back, one more than
// before.
#include "files/vkm_header.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

fs::path g_dir;

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

VkmRequest request(bool query) {
    VkmRequest req;
    req.target = g_dir.string();
    req.first = 'a';
    req.frames = 1;
    req.saxs_x = 4;
    req.saxs_y = 1;
    req.query = query;
    req.now = 1700000000;
    return req;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char name[] = "/tmp/vkm_index_fuzz_XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    g_dir = name;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    for (const auto &e : fs::directory_iterator(g_dir)) fs::remove(e.path());
    const fs::path index = g_dir / "AINDEX.NDX";
    const std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    const bool have_index = !(data[0] & 2);
    if (have_index) std::ofstream(index, std::ios::binary) << bytes;

    const bool query = data[0] & 1;
    const VkmResult res = vkm_write_header(ko::LineReport{}, request(query));
    const bool wrote = !query && res.name.has_value();
    if (!wrote) {
        if (have_index ? slurp(index) != bytes : fs::exists(index)) std::abort();
        return 0;
    }
    // The index now names the header just written.
    const VkmResult back = vkm_write_header(ko::LineReport{}, request(true));
    if (!back.name || back.name->size() != 10) std::abort();
    const std::string header = fs::path(*res.name).filename().string();
    if (header.substr(0, 3) != back.name->substr(0, 3)) std::abort();
    return 0;
}
