// The file plugin's commands over real files, judged by the program's own
// scope tables: shapes of arguments and answers, handles, and what a refused
// or faulty call leaves behind.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "webview/plugins/fs.h"
#include "src/ipc/app_context.h"
#include "src/ipc/ipc_tool.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using base::json::OrderedJson;

// Runs the plugin's commands in-process against a throwaway folder tree and compares both the
// answers and the files left on disk. SetUp points the per-user folder variables at the temporary
// root before it builds the context and scope, so the folders the scope allows lie inside that
// root. Tests then go through call(), which wraps a command in an invocation and hands it straight
// to the plugin's run(); the other helpers turn answers and files into strings to compare. One app
// handle serves a whole test, so an id returned by one call can be used by the next.
class FsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/tovrane-fs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Copied before the first setenv, since a pointer from getenv may not survive a change to
        // the environment. An unset variable is kept as nullopt, distinct from one set to an empty
        // string.
        for (const char* name : {"HOME", "APPDATA", "LOCALAPPDATA", "XDG_CACHE_HOME", "USERPROFILE"}) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("APPDATA", (root_ / "roaming").c_str(), 1);
        ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        ::unsetenv("USERPROFILE");
        // Has to come after the variables are set: the tests expect base folder 15 to resolve
        // below the temporary LOCALAPPDATA.
        const auto context = std::make_shared<const config::ApplicationContext>(config::build_application_context());
        app_ = std::make_shared<ConsoleAppHandle>(to_window_config(*context), fs_path_scope(context));
        local_ = root_ / "local" / config::APP_IDENTIFIER;
        // Also creates local_ itself, which the tests write into directly. The home folder made
        // next exists but is outside the scope, so a refusal there cannot be mistaken for a
        // missing path.
        fs::create_directories(local_ / "EBWebView");
        fs::create_directories(root_ / "home");
    }
    // The environment belongs to the whole process, so it is put back for whatever test runs next
    // in the same binary.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // Links are removed as links and not followed, so the ones a test plants cannot widen the
        // deletion.
        fs::remove_all(root_);
    }

    fw::InvokeResponse call(const std::string& command, Json args, const std::string& window = "main",
                            std::map<std::string, std::string> headers = {}) {
        // The invocation carries the full name, such as "plugin:fs|mkdir", while run() is given
        // the bare command.
        fw::Invocation inv{window, "http://127.0.0.1:3416/", "plugin:fs|" + command, std::move(args), app_,
                           std::move(headers)};
        // The cast is to a reference, so a plugin of another type registered as "fs" throws
        // std::bad_cast instead of yielding null.
        return dynamic_cast<fw::FsPlugin&>(*app_->plugin("fs")).run(command, inv);
    }
    // The answer as the page receives it.
    static std::string text(const fw::InvokeResponse& r) { return r.value_text(); }
    // The check is non-fatal: an unexpected success is reported and its text returned, so the
    // caller's comparison fails too. A string error comes back without JSON quotes.
    static std::string error(const fw::InvokeResponse& r) {
        EXPECT_FALSE(r.ok) << text(r);
        return r.value.is_string() ? r.value.get<std::string>() : text(r);
    }
    // A missing file reads as an empty string, so use fs::exists where absence itself matters.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_, local_;
    std::shared_ptr<ConsoleAppHandle> app_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Arguments are expected to be decoded before anything is looked up. No handle is open here, yet
// `write` with rid 1 and the byte 256 must complain about the data and not about the id.
TEST_F(FsCommands, ArgumentFaultsNameTheKeyAndTheCommand) {
    const struct {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"read_file", Json::object(),
         "invalid args `path` for command `read_file`: command read_file missing required key path"},
        {"mkdir", {{"path", 5}}, "invalid args `path` for command `mkdir`: invalid type: integer `5`, expected a string"},
        {"exists", {{"path", "x"}, {"options", {{"baseDir", 99}}}},
         "invalid args `options` for command `exists`: invalid value: integer `99`, expected a base directory from 1 "
         "to 23"},
        {"remove", {{"path", "x"}, {"options", {{"recursive", "yes"}}}},
         "invalid args `options` for command `remove`: invalid type: string \"yes\", expected a boolean"},
        {"write", {{"rid", -1}, {"data", Json::array()}},
         "invalid args `rid` for command `write`: invalid value: integer `-1`, expected u32"},
        {"write", {{"rid", 1}, {"data", {1, 256}}},
         "invalid args `data` for command `write`: invalid value: integer `256`, expected u8"},
        {"read_text_file_lines_next", Json::object(),
         "invalid args `rid` for command `read_text_file_lines_next`: command read_text_file_lines_next missing "
         "required key rid"},
    };
    for (const auto& c : cases) EXPECT_EQ(error(call(c.command, c.args)), c.error) << c.command;
}

// write_file differs from the other commands: the body is the byte array itself, the path header
// is percent-encoded and the options header is JSON text. Paths given in the arguments are plain,
// so "a b.txt" has a real space there, unless they are file: addresses.
TEST_F(FsCommands, WriteFileTakesItsBodyAsBytesAndItsPathFromTheHeaders) {
    const fs::path target = local_ / "notes" / "a b.txt";
    fs::create_directories(target.parent_path());
    EXPECT_TRUE(call("write_file", {104, 105}, "main", {{"path", (local_ / "notes" / "a%20b.txt").string()}}).ok);
    EXPECT_EQ(slurp(target), "hi");
    // Appending, relative to a base folder (15: the local data folder).
    EXPECT_TRUE(call("write_file", {33}, "main",
                     {{"path", "notes/a%20b.txt"}, {"options", R"({"append":true,"baseDir":15})"}})
                    .ok);
    EXPECT_EQ(slurp(target), "hi!");
    // Even the text command answers with bytes: 104, 105 and the appended 33 spell "hi!".
    EXPECT_EQ(text(call("read_text_file", {{"path", "notes/a b.txt"}, {"options", {{"baseDir", 15}}}})), "[104,105,33]");
    // A file: address names the same file.
    EXPECT_EQ(text(call("read_file", {{"path", "file://" + (local_ / "notes" / "a%20b.txt").string()}})),
              "[104,105,33]");

    EXPECT_EQ(error(call("write_file", {1}, "main", {})), "missing file path");
    // An object is not a byte body, so the call fails although its path header is valid; the last
    // check of the test confirms that no file was made.
    EXPECT_EQ(error(call("write_file", {{"path", "x"}}, "main", {{"path", (local_ / "x").string()}})),
              "unexpected invoke body");
    const std::map<std::string, std::string> create_new{{"path", (local_ / "new").string()},
                                                        {"options", R"({"createNew":true})"}};
    EXPECT_TRUE(call("write_file", {1}, "main", create_new).ok);
    EXPECT_EQ(error(call("write_file", {2}, "main", create_new)),
              "failed to open file at path: " + (local_ / "new").string() + " with error: File exists (os error 17)");
    // Still the single byte of the first call: the refused second one neither truncated nor
    // replaced it.
    EXPECT_EQ(slurp(local_ / "new"), "\x01");
    EXPECT_FALSE(fs::exists(local_ / "x"));
}

TEST_F(FsCommands, RefusedPathsAreLeftAlone) {
    std::ofstream(local_ / "EBWebView" / "Cookies") << "secret";
    // The link's own path lies in the allowed folder while its target is denied, so judging the
    // path as written would let it through.
    fs::create_directory_symlink(local_ / "EBWebView", local_ / "view");
    const std::string forbidden = "forbidden path: ";
    // The paths are denied directly, through the link, by climbing out with "..", or by lying in
    // no scope. From root/local/<id>, two ".." steps reach root, so the third case lands in
    // root/home/x.
    const struct {
        const char* command;
        std::string path;
    } cases[] = {
        {"read_text_file", (local_ / "EBWebView" / "Cookies").string()},
        {"read_text_file", (local_ / "view" / "Cookies").string()},
        {"read_text_file", (local_ / ".." / ".." / "home" / "x").string()},
        {"exists", (root_ / "home").string()},
        {"mkdir", (local_ / "view" / "new").string()},
        {"remove", (local_ / "view" / "Cookies").string()},
        {"open", (local_ / "EBWebView" / "Cookies").string()},
        {"read_dir", (local_ / "EBWebView").string()},
        {"stat", "/etc/passwd"},
    };
    for (const auto& c : cases) {
        // The error repeats the path as the caller wrote it, not the place it resolves to.
        EXPECT_EQ(error(call(c.command, {{"path", c.path}})), forbidden + c.path) << c.command;
    }
    EXPECT_EQ(error(call("write_file", {1}, "main", {{"path", (local_ / "view" / "Cookies").string()}})),
              forbidden + (local_ / "view" / "Cookies").string());
    // A folder holding denied data is not removed with it, not even in part.
    std::ofstream(local_ / "keep.txt") << "k";
    // Here the error names the denied folder found inside, not the folder that was asked for.
    EXPECT_EQ(error(call("remove", {{"path", local_.string()}, {"options", {{"recursive", true}}}})),
              forbidden + (local_ / "EBWebView").string());
    EXPECT_EQ(slurp(local_ / "EBWebView" / "Cookies"), "secret");
    // Folder order is not fixed, so a removal that checked entries as it went might delete this
    // file before meeting the denied one. The whole tree has to be judged first.
    EXPECT_TRUE(fs::exists(local_ / "keep.txt"));
    EXPECT_FALSE(fs::exists(local_ / "view" / "new"));
    // A NUL never cuts a path.
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL; a plain literal would end there and the path
    // would be just "a".
    EXPECT_EQ(error(call("exists", {{"path", (local_ / "a").string() + "\0/../../x"s}})),
              "Invalid argument (os error 22)");
}

// Links inside the scopes work as the system follows them; each step is
// judged where it lands.
TEST_F(FsCommands, LinksAreFollowedToWhatTheyReach) {
    std::ofstream(local_ / "open.txt") << "open";
    // A relative target is resolved from the folder holding the link, not from the working
    // directory.
    fs::create_symlink("open.txt", local_ / "relative");
    fs::create_symlink(local_ / "open.txt", local_ / "absolute");
    fs::create_symlink("made.txt", local_ / "dangling");
    fs::create_directory_symlink(local_ / "sub", local_ / "folder-link");
    fs::create_directories(local_ / "sub");
    std::ofstream(local_ / "sub" / "x") << "x";

    for (const char* name : {"relative", "absolute"}) {
        const std::string path = (local_ / name).string();
        EXPECT_EQ(text(call("read_file", {{"path", path}})), "[111,112,101,110]") << name;
        EXPECT_EQ(text(call("exists", {{"path", path}})), "true") << name;
        // stat describes the target: 4 is the length of "open", whereas the relative link itself
        // would measure 8, the length of "open.txt".
        const auto info = call("stat", {{"path", path}});
        EXPECT_EQ(info.value["size"], 4) << name;
        EXPECT_EQ(info.value["isFile"], true) << name;
    }
    EXPECT_EQ(call("read_dir", {{"path", (local_ / "folder-link").string()}}).value[0]["name"], "x");
    // A write through a dangling link makes its target.
    EXPECT_TRUE(call("write_file", {109}, "main", {{"path", (local_ / "dangling").string()}}).ok);
    EXPECT_EQ(slurp(local_ / "made.txt"), "m");
    EXPECT_EQ(error(call("write_file", {1}, "main",
                         {{"path", (local_ / "relative").string()}, {"options", R"({"createNew":true})"}})),
              "failed to open file at path: " + (local_ / "relative").string() +
                  " with error: File exists (os error 17)");
    // Removing a link removes the link.
    EXPECT_TRUE(call("remove", {{"path", (local_ / "absolute").string()}}).ok);
    // is_symlink does not follow the link, so it would still notice one left behind.
    EXPECT_FALSE(fs::is_symlink(local_ / "absolute"));
    EXPECT_EQ(slurp(local_ / "open.txt"), "open");
    // Missing folders on the way to an allowed one are made, here the
    // per-user cache folder above the application's own.
    const fs::path cache = root_ / "cache" / config::APP_IDENTIFIER / "a";
    EXPECT_TRUE(call("mkdir", {{"path", cache.string()}, {"options", {{"recursive", true}}}}).ok);
    EXPECT_TRUE(fs::is_directory(cache));
}

TEST_F(FsCommands, HandlesWriteAndReadLinesAndBelongToTheirWindow) {
    const std::string path = (local_ / "lines.txt").string();
    const auto rid = call("open", {{"path", path}, {"options", {{"write", true}, {"create", true}}}});
    ASSERT_TRUE(rid.ok) << text(rid);
    // "a\r\nb\n\nc": both kinds of line ending, an empty line and a last line with no ending.
    const Json data = Json::array({97, 13, 10, 98, 10, 10, 99});
    EXPECT_EQ(text(call("write", {{"rid", rid.value}, {"data", data}})), "7");
    // The id is valid, but only for the window that opened it; another window gets the same answer
    // as for an unknown id.
    EXPECT_EQ(error(call("write", {{"rid", rid.value}, {"data", {1}}}, "agent-debug")),
              "resource id " + text(rid) + " is invalid");

    const auto lines = call("read_text_file_lines", {{"path", path}});
    ASSERT_TRUE(lines.ok) << text(lines);
    std::vector<std::string> got;
    // Each line comes without its ending and with a trailing 0, so the empty line is [0]. The
    // fifth call answers [1] for the end and releases the handle, which is why the sixth finds the
    // id invalid.
    for (int i = 0; i < 6; ++i) got.push_back(text(call("read_text_file_lines_next", {{"rid", lines.value}})));
    EXPECT_EQ(got, (std::vector<std::string>{"[97,0]", "[98,0]", "[0]", "[99,0]", "[1]",
                                             "\"resource id " + text(lines) + " is invalid\""}));
    // Read access only.
    EXPECT_EQ(error(call("write", {{"rid", lines.value}, {"data", {1}}})), "resource id " + text(lines) + " is invalid");
    // With read turned off and neither write nor append asked for, no access mode is left to open
    // the file with.
    EXPECT_EQ(error(call("open", {{"path", path}, {"options", {{"read", false}}}})),
              "failed to open file at path: " + path + " with error: Invalid argument (os error 22)");
}

TEST_F(FsCommands, FoldersListStatAndRemove) {
    EXPECT_TRUE(call("mkdir", {{"path", (local_ / "a" / "b").string()}, {"options", {{"recursive", true}}}}).ok);
    EXPECT_EQ(error(call("mkdir", {{"path", (local_ / "c" / "d").string()}})),
              "failed to create directory at path: " + (local_ / "c" / "d").string() +
                  " with error: No such file or directory (os error 2)");
    std::ofstream(local_ / "a" / "f.txt") << "12345";
    fs::create_symlink(local_ / "a" / "gone", local_ / "a" / "dangling");

    const auto listed = call("read_dir", {{"path", (local_ / "a").string()}});
    ASSERT_TRUE(listed.ok) << text(listed);
    std::map<std::string, std::string> kinds;
    // The flags are joined, so an entry with two of them set would show up as, say, "dl". The
    // dangling link must be "l" alone: entries describe the link and not its target.
    for (const auto& e : listed.value) {
        kinds[e["name"].get<std::string>()] = std::string(e["isDirectory"].get<bool>() ? "d" : "") +
                                              (e["isFile"].get<bool>() ? "f" : "") +
                                              (e["isSymlink"].get<bool>() ? "l" : "");
    }
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"b", "d"}, {"f.txt", "f"}, {"dangling", "l"}}));

    const auto info = call("stat", {{"path", (local_ / "a" / "f.txt").string()}});
    ASSERT_TRUE(info.ok) << text(info);
    EXPECT_EQ(info.value["size"], 5);
    EXPECT_EQ(info.value["isFile"], true);
    // S_IFMT keeps the file type bits and drops the permissions, which depend on the umask.
    EXPECT_EQ(info.value["mode"].get<unsigned>() & S_IFMT, unsigned{S_IFREG});
    // The time is in milliseconds; a value in seconds would be a thousand times smaller and fail
    // this bound.
    EXPECT_GT(info.value["mtime"].get<std::uint64_t>(), 1'600'000'000'000u);
    EXPECT_EQ(text(call("exists", {{"path", (local_ / "a" / "f.txt").string()}})), "true");
    // exists follows the link, so it is false for a name that read_dir has just listed.
    EXPECT_EQ(text(call("exists", {{"path", (local_ / "a" / "dangling").string()}})), "false");

    EXPECT_FALSE(call("remove", {{"path", (local_ / "a").string()}}).ok);  // not empty
    EXPECT_TRUE(call("remove", {{"path", (local_ / "a").string()}, {"options", {{"recursive", true}}}}).ok);
    EXPECT_FALSE(fs::exists(local_ / "a"));
}

}  // namespace
}  // namespace tovrane
