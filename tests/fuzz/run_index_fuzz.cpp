// libFuzzer harness: index.txt contents through run_index_parse, in both
// forms (local and the number-only FTP form).  An accepted state must be
// written back by run_index_text and parse again to the same state, and the
// file names it makes must stay within their bounds.
#include "files/run_index.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const bool number_only = data[0] & 1;
    std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (text.size() > RUN_INDEX_READ_MAX) text = text.substr(0, RUN_INDEX_READ_MAX);
    RunIndexState st;
    const RunIndexState before = st;
    if (run_index_parse(text, st, number_only) != RunIndexParse::ok) {
        // A refused text leaves the state alone.
        if (st.last != before.last || st.digits != before.digits || st.prefix != before.prefix)
            std::abort();
        return 0;
    }
    if (st.last < -1 || st.digits < 0 || st.digits > RUN_INDEX_MAX_DIGITS) std::abort();
    if (st.prefix.size() <= run_index_prefix_room(st)) {
        RunIndexState back;
        if (run_index_parse(run_index_text(st), back) != RunIndexParse::ok ||
            back.last != st.last || back.digits != st.digits || back.prefix != st.prefix)
            std::abort();
    }
    if (st.last < 2147483647) (void)run_index_base_name(st, st.last + 1, std::string("x"));
    return 0;
}
