// A scratch directory for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Creates a uniquely named directory under the system's temporary path and deletes it with its
// contents on destruction; the methods in between take names relative to it.
class TestDir {
  public:
    TestDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "juxctl.XXXXXX").string();
        // mkdtemp fills in the XXXXXX inside tmpl itself, so path_ can be set only after it
        // succeeds.
        if (!::mkdtemp(tmpl.data()))
            std::abort();
        path_ = tmpl;
    }
    ~TestDir() {
        std::error_code ec;
        // With an error code remove_all reports failure without throwing, since an exception
        // leaving a destructor would end the program.
        std::filesystem::remove_all(path_, ec);
    }
    TestDir(const TestDir &) = delete;
    TestDir &operator=(const TestDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

    void write(const std::string &name, const std::string &bytes) const {
        std::ofstream(*this / name, std::ios::binary) << bytes;
    }
    std::string read(const std::string &name) const {
        // A file that cannot be opened reads as "", the same as an empty one.
        std::ifstream in(*this / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string &name) const {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link still counts as existing.
        return std::filesystem::exists(std::filesystem::symlink_status(*this / name, ec));
    }
    std::size_t entry_count() const {
        auto it = std::filesystem::directory_iterator(path_);
        return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator{}));
    }

  private:
    std::string path_;
};
