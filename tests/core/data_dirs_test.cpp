/*
 * Drives the region and data folder lookups through environment variables and compares the paths,
 * error texts and created folders. The region picks the folder name and also decides which
 * variables may stand in for a missing USERPROFILE. The environment belongs to the whole process,
 * so each test sets the variables it depends on before calling. The last test works on real
 * folders below a temporary home.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/console.h"
#include "src/core/data_dirs.h"
#include "src/core/region.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;

// A null value removes the variable, while "" leaves it set but empty. The table needs both: the
// row with an empty profile still counts as set and gives the relative path .tovrane-cn instead of
// moving on to APPDATA.
void set_or_unset(const char* name, const char* value) {
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

TEST(DataDirs, ProductAndDataFolderTable) {
    // No home fallbacks: the table is about the three variables alone.
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    // strict is the result of tovrane_home_dir and data that of data_root_dir. The two differ when
    // USERPROFILE is missing: for cn both go on to APPDATA and then LOCALAPPDATA, but for intl and
    // dev only data does. The dev row thus has an error for strict and /a/Tovrane/data for data.
    struct Row {
        const char* region;
        const char* profile;
        const char* appdata;
        const char* local;
        const char* strict;  // nullptr: error
        const char* data;
    } rows[] = {
        {"cn", "/p", "/a", "/l", "/p/.tovrane-cn", "/p/.tovrane-cn/data"},
        {"cn", nullptr, "/a", "/l", "/a/Tovrane-CN", "/a/Tovrane-CN/data"},
        {"cn", nullptr, nullptr, "/l", "/l/Tovrane-CN", "/l/Tovrane-CN/data"},
        {"cn", nullptr, nullptr, nullptr, nullptr, ".tovrane-cn/data"},
        {"intl", "/p", "/a", "/l", "/p/.tovrane", "/p/.tovrane/data"},
        {"dev", nullptr, "/a", "/l", nullptr, "/a/Tovrane/data"},
        {"intl", nullptr, nullptr, "/l", nullptr, "/l/Tovrane/data"},
        {"intl", nullptr, nullptr, nullptr, nullptr, ".tovrane_data"},
        {"cn", "", "/a", "/l", ".tovrane-cn", ".tovrane-cn/data"},
    };
    for (const auto& r : rows) {
        ::setenv("TOVRANE_REGION", r.region, 1);
        set_or_unset("USERPROFILE", r.profile);
        set_or_unset("APPDATA", r.appdata);
        set_or_unset("LOCALAPPDATA", r.local);
        // Names the failing row in the output; a dash marks an unset variable, so it can be told
        // from an empty one.
        const std::string where = std::string(r.region) + " " + (r.profile ? r.profile : "-") + " " +
                                  (r.appdata ? r.appdata : "-") + " " + (r.local ? r.local : "-");
        auto strict = tovrane_home_dir();
        if (r.strict) {
            ASSERT_TRUE(strict) << where;
            EXPECT_EQ(strict->string(), r.strict) << where;
        } else {
            ASSERT_FALSE(strict) << where;
            EXPECT_EQ(strict.error(), "USERPROFILE environment variable not set");
        }
        EXPECT_EQ(data_root_dir().string(), r.data) << where;
    }
}

TEST(DataDirs, LenientProductFolderAndRegionRules) {
    ::setenv("USERPROFILE", "/elsewhere", 1);
    ::setenv("TOVRANE_REGION", " Development ", 1);
    // Region text is trimmed and its case ignored. Under dev the passed folder wins although
    // USERPROFILE is set; under cn, below, USERPROFILE wins and the passed folder is not used.
    EXPECT_EQ(region_home_dir_or("/home/a").string(), "/home/a/.tovrane");
    ::setenv("TOVRANE_REGION", "   ", 1);  // blank: the built-in region
    EXPECT_EQ(region_home_dir_or("/home/a").string(), "/elsewhere/.tovrane-cn");
    // Only certain spellings are recognised, and the rest become intl: "CN-CN" with a hyphen gives
    // cn, but "cn_cn" does not. Empty text gives intl here, unlike a blank TOVRANE_REGION, which
    // gives the built-in region.
    struct {
        const char* in;
        const char* out;
    } cases[] = {{" CN ", "cn"}, {"China", "cn"}, {"CN-CN", "cn"}, {"Local", "dev"},  {"DEVELOPMENT", "dev"},
                 {"", "intl"},   {"  ", "intl"}, {"cn_cn", "intl"}, {"zh-cn", "intl"}, {"prod", "intl"}};
    for (auto c : cases) EXPECT_EQ(node::normalize_region(c.in), c.out) << c.in;
}

TEST(DataDirs, InitCreatesOnlyMissingFoldersAndStopsAtTheFirstFailure) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tovrane-dirs-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    ::setenv("USERPROFILE", home.c_str(), 1);
    ::unsetenv("TOVRANE_REGION");
    const fs::path data = home / ".tovrane-cn" / "data";
    // Two of the folders exist beforehand, so logs is the only one left to create and the only one
    // reported.
    fs::create_directories(data / "storage");
    fs::create_directories(data / "memory");
    {
        base::console::Capture console;
        ASSERT_TRUE(init_data_dirs());
        EXPECT_EQ(console.out_lines(), std::vector<std::string>{"Created directory: " + (data / "logs").string()});
    }
    {
        base::console::Capture console;
        ASSERT_TRUE(init_data_dirs());
        EXPECT_TRUE(console.lines().empty());
    }
    fs::remove_all(home / ".tovrane-cn");
    // A plain file now stands where the product folder should be. The temporary stream closes at
    // the end of the statement, so the file is there before the next call.
    std::ofstream(home / ".tovrane-cn") << "not a folder";
    auto failed = init_data_dirs();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to create directory " + (data / "storage").string() +
                                  ": Not a directory (os error 20)");
    fs::remove_all(home);
}

}  // namespace
}  // namespace tovrane
