// A temporary host for one test: a host directory that is also the current directory
// (where the per-node records live), text and header directories inside it, the door-wide
// settings pointing at them, and exit_door turned into a C++ exception the test can catch.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "door/base/door.h"

namespace hostdata_test {

using Bytes = std::vector<uint8_t>;

struct ExitCalled {};
[[noreturn]] inline void throw_exit() {
    throw ExitCalled{};
}

// n bytes that differ from their neighbours and from zero, so a moved or dropped byte shows.
inline Bytes pattern_bytes(std::size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 7 + seed) % 251 + 1);
    return b;
}

class HostDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "juxhost.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        std::filesystem::create_directory(dir_ + "/txt");
        std::filesystem::create_directory(dir_ + "/hdr");
        base::Settings &s = base::settings();
        s = base::Settings{};
        s.host_dir = dir_;
        s.text_dir = dir_ + "/txt";
        s.header_dir = dir_ + "/hdr";
        s.node_number = 1;
        base::set_exit_override(throw_exit);
    }
    void TearDown() override {
        base::set_exit_override(nullptr);
        std::filesystem::current_path(old_cwd_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    static void put(const std::string &p, const Bytes &b) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    static void append_bytes(const std::string &p, const Bytes &b) {
        std::ofstream out(p, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    static Bytes get(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static std::size_t entries(const std::string &d) {
        auto it = std::filesystem::directory_iterator(d);
        return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator{}));
    }

    std::string dir_;
    std::filesystem::path old_cwd_;
};

} // namespace hostdata_test
