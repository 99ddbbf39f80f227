/*
 * Feeds single command lines to service_line and hands back the session's output, with setup and
 * teardown resetting the installed language and open handles around each test.
 */
#include "ko_test/command_fixture.h"

#include "ko_test/fake_session.h"
#include "koserver/main_tree/main_parse_tree.h"
#include "lang/dispatch.h"
#include "unified/handles/unified.h"

namespace ko_test {

std::string run_line(int cn, std::string_view line) {
    clear_session_output(cn);
    // A string_view need not end in a null character, so the copy supplies one for c_str().
    const std::string text(line);
    service_line(cn, text.c_str(), nullptr, 1, nullptr, nullptr, nullptr);
    return session_output(cn);
}

void CommandFixture::SetUp() {
    lang_install_application(ko_server_language());
    unified_close_all();
    clear_session_output();
}

void CommandFixture::TearDown() {
    unified_close_all();
    lang_install_application(lang_application{});
}

} // namespace ko_test
