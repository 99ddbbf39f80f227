// libFuzzer harness: a program's output as both command servers relay it
// to a session (`system`, `dir`, `ls`): taken from its pipe in pieces,
// handed on a block of whole lines at a time (the rest, without its line
// end, when the program has ended), each block's lines formatted after the
// "# " prefix with the session's line end, a line ending at its first NUL.
//
// The first byte chooses the size of the pieces read (bits 0-6, 1 to 128
// bytes) and the line end (bit 7 set: CR LF, else LF); the rest is the
// output.  The blocks handed on, joined, are the output itself, each but
// the last ends with a line feed, and each block's text is what formatting
// its lines one by one makes, also with the buffer kept from a longer
// block before it.
#include "common/relayed_run.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

namespace {

// Each line of `block` after `prefix`, cut at its first NUL, ended by
// `end`: the formatting of one line at a time.
std::string line_by_line(std::string_view block, std::string_view prefix, std::string_view end) {
    std::string text;
    while (!block.empty()) {
        const std::size_t nl = block.find('\n');
        std::string_view line = block.substr(0, nl);
        line = line.substr(0, line.find('\0'));
        text.append(prefix).append(line).append(end);
        block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = (data[0] & 0x7f) + 1u;
    const std::string_view end = (data[0] & 0x80) != 0 ? "\r\n" : "\n";
    const std::string_view output(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string pending, handed, buf;
    bool ended = false;
    const std::function<void(std::string_view)> lines = [&](std::string_view block) {
        if (block.empty() || (!ended && block.back() != '\n')) std::abort();
        handed.append(block);
        if (ko::prefix_lines(block, "# ", end, buf) != line_by_line(block, "# ", end)) std::abort();
    };
    for (std::size_t at = 0; at < output.size(); at += piece) {
        pending.append(output.substr(at, piece));
        ko::detail::relay_lines(pending, false, lines);
        // Every whole line has gone.
        if (pending.find('\n') != std::string::npos) std::abort();
    }
    ended = true;
    ko::detail::relay_lines(pending, true, lines);
    if (!pending.empty() || handed != output) std::abort();
    return 0;
}
