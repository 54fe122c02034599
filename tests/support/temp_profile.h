// A fresh user profile folder for a test: USERPROFILE points at it (region
// "cn"), so the product and data folders land inside it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tovrane::testing {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class TempProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tovrane-profile-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::setenv("USERPROFILE", dir_.c_str(), 1);
        ::unsetenv("TOVRANE_REGION");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path product_dir() const { return dir_ / ".tovrane-cn"; }
    std::filesystem::path data_dir() const { return dir_ / ".tovrane-cn" / "data"; }

    std::filesystem::path dir_;
};

}  // namespace tovrane::testing
