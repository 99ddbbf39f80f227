/*
 * File helpers for tests that run side by side: private folders, names that do not clash,
 * whole-file reads and writes, and the awkward files a command must refuse. TempDir owns its
 * folder from constructor to destructor, so paths made from it are good only while it lives. The
 * rest are free functions that share no state, apart from the counter and salt inside unique_name.
 */
#include "ko_test/tempdir.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace ko_test {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kotest_XXXXXX").string();
    // mkdtemp overwrites the X characters in place, hence the writable string, and creates the
    // folder in the same step, so two tests cannot get the same one.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // With an error code, a failed removal is ignored; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string unique_name(const std::string &prefix) {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    std::ostringstream s;
    // std::hex comes after the counter, so only the salt is hexadecimal: prefix "shm", pid 321,
    // third call and salt bits 0x0a1b give "shm_321_2_a1b".
    s << prefix << '_' << ::getpid() << '_' << counter++ << '_' << std::hex << (salt & 0xffff);
    return s.str();
}

std::string read_file(const std::filesystem::path &p) {
    // A missing or empty file reads as "" (streaming the buffer of a file
    // that failed to open hands a null pointer on).
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path &p, const std::string &contents) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << contents;
}

std::vector<std::string> names_in(const std::filesystem::path &dir) {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

const char *special_file_name(SpecialFile k) {
    switch (k) {
    case SpecialFile::fifo:
        return "a FIFO";
    case SpecialFile::device:
        return "a device";
    case SpecialFile::directory:
        return "a directory";
    case SpecialFile::dangling:
        return "a dangling link";
    case SpecialFile::unreadable:
        return "an unreadable file";
    }
    return "?";
}

void make_special_file(const std::filesystem::path &p, SpecialFile k) {
    namespace fs = std::filesystem;
    switch (k) {
    case SpecialFile::fifo:
        if (::mkfifo(p.c_str(), 0644) != 0)
            throw std::runtime_error("mkfifo failed: " + p.string());
        break;
    case SpecialFile::device:
        fs::create_symlink("/dev/zero", p);
        break;
    case SpecialFile::directory:
        fs::create_directory(p);
        break;
    case SpecialFile::dangling:
        fs::create_symlink(p.string() + ".missing", p);
        break;
    case SpecialFile::unreadable:
        // The link is resolved by whoever opens it, so `self` is the program under test, not the
        // one that made the link.
        fs::create_symlink("/proc/self/mem", p);
        break;
    }
}

} // namespace ko_test
