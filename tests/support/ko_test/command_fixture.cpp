#include "ko_test/command_fixture.h"

#include "ko_test/fake_session.h"
#include "lang/dispatch.h"
#include "lang/main_tree/main_parse_tree.h"
#include "unified/handles/unified.h"

namespace ko_test {

std::string run_line(int cn, std::string_view line) {
    clear_session_output(cn);
    const std::string text(line);
    service_line(cn, text.c_str(), nullptr, 1, nullptr, nullptr, nullptr);
    return session_output(cn);
}

void CommandFixture::SetUp() {
    set_root_parse_tree(main_parse_tree);
    cli_unified_close_all(0, cn_);
    clear_session_output();
}

void CommandFixture::TearDown() {
    cli_unified_close_all(0, cn_);
    set_root_parse_tree(nullptr);
}

} // namespace ko_test
