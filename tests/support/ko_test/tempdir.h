#pragma once
// Temporary folders and unique names for tests that run in parallel.

#include <filesystem>
#include <string>
#include <vector>

namespace ko_test {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// A name unique to this process and call ("<prefix>_<pid>_<n>_<random>"),
// for shared-memory objects and the like.
std::string unique_name(const std::string &prefix);

std::string read_file(const std::filesystem::path &p);
void write_file(const std::filesystem::path &p, const std::string &contents);
// The names of the entries of folder `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path &dir);

// Files a command must refuse at once rather than wait on or read for ever.
enum class SpecialFile { fifo, device, directory, dangling, unreadable };
inline constexpr SpecialFile kSpecialFiles[] = {SpecialFile::fifo, SpecialFile::device,
                                                SpecialFile::directory, SpecialFile::dangling,
                                                SpecialFile::unreadable};

// "a FIFO", "a device", ...
const char *special_file_name(SpecialFile k);

// Makes `p` a FIFO, a link to /dev/zero, a folder, a link to a file that is
// not there (`p` with ".missing" added) or a link to /proc/self/mem, whose
// reads fail.  Throws if it cannot.
void make_special_file(const std::filesystem::path &p, SpecialFile k);

} // namespace ko_test
