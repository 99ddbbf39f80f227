#pragma once
// Temporary folders and unique names for tests that run in parallel.

#include <filesystem>
#include <string>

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

} // namespace ko_test
