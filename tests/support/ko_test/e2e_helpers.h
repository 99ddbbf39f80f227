#pragma once
// Helpers shared by the end-to-end tests that drive a real command server:
// tables of command lines and their replies, module names the server makes,
// and binary data read back as values.

#include "ko_test/module_name.h"
#include "ko_test/process.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace ko_test {

// Options that start a program with `cwd` as its working folder.
ProcessOptions in_folder(const std::filesystem::path &cwd);

// One command line and the whole reply expected for it (CR LF as LF, the
// prompt removed, as TcpClient::command gives it).
struct ReplyCase {
    std::string line;
    std::string reply;
};

// Sends each line in turn and checks its reply; a mismatch names the line.
// Each reply is waited for at most `timeout`.
void expect_replies(TcpClient &c, const std::vector<ReplyCase> &cases,
                    std::chrono::milliseconds timeout = kPatience);

// The last line of a reply, its result, with its line end ("* 0\n").
std::string result_line(const std::string &reply);

// Whether a reply holds an error line ("! ...").
bool has_error_line(const std::string &reply);

// The bytes as values of T in this machine's order (a partial value at the
// end is dropped).
template <class T> std::vector<T> as_vector(const std::string &bytes) {
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

} // namespace ko_test
