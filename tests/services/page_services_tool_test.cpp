// The page services as a page reaches them, through `tovrane-ipc` (the real
// permission check and dispatcher) with a home folder of the test's own:
// workspace listing, file commands, data paths and the token file.
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "platform/process/process.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;

struct Answer {
    // Decides what `value` holds: the result when true, the error text when false. Tests can thus
    // compare `value` in both cases.
    bool ok = false;
    Json value;
    std::string line;  // as the tool wrote it, keys in their own order
};

// Gives the bytes unchanged, and an empty string for a file that cannot be opened.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held before and creates missing parent folders, so tests can name deep
// paths directly. The stream is closed on return, so the tool sees the complete text.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Sets a file's times to `seconds` after the epoch (plus `nanos`).
void set_mtime(const fs::path& p, long seconds, long nanos = 0) {
    // Access and modification time get the same value. AT_SYMLINK_NOFOLLOW applies it to a link
    // itself and not to its target.
    const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class PageServices : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrane-services-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Only the home folder is made here. The product folder below it is left out, so a test
        // can tell whether the tool created it.
        fs::create_directories(home());
    }
    void TearDown() override {
        // With an error code remove_all does not throw, so a failed cleanup cannot turn into a
        // test failure.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path home() const { return dir_ / "home"; }
    // The data folder used when TOVRANE_REGION is not set; DataFoldersFollowTheRegion shows the
    // other case.
    fs::path product() const { return home() / ".tovrane-cn"; }
    fs::path chat() const { return product() / "sessions" / "c1"; }

    platform::Stdio file(const fs::path& p, int flags) {
        return platform::Stdio::file(platform::UniqueFd(::open(p.c_str(), flags | O_CLOEXEC, 0600)));
    }

    // Runs the tool over standard input with one request line per call.
    // `shell_prefix` runs it through /bin/sh with that text before it.
    std::vector<Answer> calls(const std::vector<Json>& requests, const std::string& shell_prefix = "") {
        std::string input;
        // JSON escapes line breaks inside strings, so even a text with "\n" stays one request on
        // one line.
        for (const auto& r : requests) input += base::json::dump(r) + "\n";
        put(dir_ / "in", input);
        const std::string tool = std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-ipc";
        platform::Command cmd(shell_prefix.empty() ? tool : "/bin/sh");
        // The argument after the script becomes $0, so the tool's path needs no quoting inside the
        // script. `exec` replaces the shell with the tool, which keeps the limits and ignored
        // signals set by the prefix.
        if (!shell_prefix.empty()) cmd.arg("-c").arg(shell_prefix + "; exec \"$0\" --stdin").arg(tool);
        else cmd.arg("--stdin");
        // A runtime folder outside HOME: without one GLib's bus lookup (the
        // notification clicks of a --stdin session) makes HOME's cache folder.
        cmd.env_clear().env("HOME", home().string()).env("PATH", "/usr/bin:/bin").env("XDG_RUNTIME_DIR", dir_.string());
        // Applied after the fixed variables, so a test may replace even HOME, as
        // HomeFolderAndSkillsFolder does.
        for (const auto& [k, v] : env_) cmd.env(k, v);
        cmd.standard_input(file(dir_ / "in", O_RDONLY));
        cmd.standard_output(file(dir_ / "out", O_WRONLY | O_CREAT | O_TRUNC));
        cmd.standard_error(file(dir_ / "err", O_WRONLY | O_CREAT | O_TRUNC));
        auto child = platform::spawn(std::move(cmd));
        EXPECT_TRUE(child);
        if (!child) return {};
        // Also catches a request that blocks, such as a read from a pipe without a writer. The
        // exit code is not looked at: failures are read from the answer lines.
        auto status = child->wait_timeout(std::chrono::seconds(30));
        EXPECT_TRUE(status && *status);
        std::vector<Answer> out;
        std::istringstream lines(slurp(dir_ / "out"));
        for (std::string line; std::getline(lines, line);) {
            auto v = base::json::parse(line);
            EXPECT_TRUE(v) << line;
            if (!v) continue;
            // The line is kept beside the parsed value because some tests compare the exact text,
            // where the order of keys matters.
            out.push_back({(*v)["ok"].get<bool>(), (*v)["ok"].get<bool>() ? (*v)["value"] : (*v)["error"], line});
        }
        // This does not stop the test, so the list handed back may be short. Callers with several
        // requests assert its size before they index it.
        EXPECT_EQ(out.size(), requests.size()) << slurp(dir_ / "err");
        return out;
    }

    Answer call(const std::string& command, const Json& args = Json::object(), const std::string& window = "main",
                const std::string& url = "http://127.0.0.1:3416/") {
        // Each call is a process of its own, so whatever a later call sees of an earlier one went
        // through the disk. Tests that need several requests in one process use calls().
        auto answers = calls({Json{{"command", command}, {"args", args}, {"window", window}, {"url", url}}});
        return answers.empty() ? Answer{} : answers.front();
    }

    // Covers the last run only, as each run truncates the file. It must be read before the next
    // call.
    std::string console() const { return slurp(dir_ / "err"); }

    fs::path dir_;
    // Stays in force for later calls of the same test until it is changed or erased.
    std::map<std::string, std::string> env_;
};

// ------------------------------------------------------------ listing

std::vector<std::string> paths_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a["path"].get<std::string>());
    return out;
}

// Every entry of a tree with its modification time, to show nothing changed.
std::map<std::string, long> snapshot(const fs::path& root) {
    std::map<std::string, long> out;
    // The iterator lists links to folders but does not enter them, and lstat takes the link's own
    // time, so the snapshot stays within the tree.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // Seconds and nanoseconds in one number, about 1.7e18 for these files, which fits a 64-bit
        // long. Folders are included: creating or deleting an entry changes its folder's time, so
        // even a short-lived file would show.
        out[it->path().string()] = st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
    }
    return out;
}

class Listing : public PageServices {
protected:
    void SetUp() override {
        PageServices::SetUp();
        const long t = 1'700'000'000;
        // Names are chosen in near pairs that a loose rule would confuse: "e1" with "e10" and
        // "e1.pdf", "Temp" with "temporary" and "temp.png", "node_modules" with "Node_Modules".
        // The different offsets from `t` fix the order of the listing.
        const std::vector<std::pair<std::string, long>> files = {
            {"e1/sub/data.csv", t + 20},  {"e1/report.pdf", t + 10},  {"e10/report.pdf", t + 30},
            {"report.pdf", t + 40},       {"e1.pdf", t + 50},         {"out/Temp/a.png", t + 5},
            {"out/temporary/a.png", t + 5}, {"out/temp.png", t + 5},  {".hidden/a.pdf", t},
            {".a.pdf", t},                {"node_modules/x/readme.md", t}, {"Node_Modules/readme.md", t + 1},
            {"package.json", t},          {"Package.JSON", t},        {"data.json", t + 2},
            {"Report.PDF", t + 3},        {"notes.tmp", t},           {"README", t},
            {"b.tar.gz", t + 4},          {"a.tar.gz.part", t},       {"old.txt", -5},
        };
        for (const auto& [rel, when] : files) {
            put(chat() / rel, "12345");
            // The largest nanosecond part shows that times are cut to milliseconds and not
            // rounded: t + 20 must become 1700000020999, not 1700000021000.
            set_mtime(chat() / rel, when, 999'999'999);
        }
        // Three links, three cases: a file outside the chat folder, a file inside it, and a
        // folder. Only the second may be listed.
        put(dir_ / "outside.pdf", "x");
        fs::create_symlink(dir_ / "outside.pdf", chat() / "outside-link.pdf");
        fs::create_symlink(chat() / "report.pdf", chat() / "inside-link.pdf");
        fs::create_directory_symlink(chat() / "e1", chat() / "folder-link");
    }
};

TEST_F(Listing, ExecutionFilterNewestFirstAndTheRecordAsThePageReadsIt) {
    // Taken before the first call and compared at the end, to show that listing neither writes nor
    // touches anything in the home folder.
    const auto before = snapshot(home());
    // The id is given twice, yet each file must appear once.
    auto r = call("list_workspace_artifacts", {{"chatId", "c1"}, {"executionIds", {"e1", "e1"}}});
    ASSERT_TRUE(r.ok) << r.value;
    // data.csv (t + 20) comes before report.pdf (t + 10). "e10/report.pdf" and "e1.pdf" are
    // missing because an id has to match the whole first part of the path, not just its beginning.
    EXPECT_EQ(paths_of(r.value), (std::vector<std::string>{"e1/sub/data.csv", "e1/report.pdf"}));
    EXPECT_THAT(r.line, ::testing::HasSubstr(
              R"({"id":"fs-e1/sub/data.csv","name":"data.csv","type":"csv","path":"e1/sub/data.csv",)"
              R"("createdAt":1700000020999,"modifiedAt":1700000020999,"size":5,"kind":"spreadsheet",)"
              R"("isTemporary":false},)"));

    // An id may also name a file lying directly in the chat folder, and then gives just that file.
    auto only_file = call("list_workspace_artifacts", {{"chatId", "c1"}, {"executionIds", {"e1.pdf"}}});
    EXPECT_EQ(paths_of(only_file.value), (std::vector<std::string>{"e1.pdf"}));
    EXPECT_EQ(snapshot(home()), before);
}

TEST_F(Listing, FileRulesHiddenAndDependencyFoldersLinksAndTemporaryFolders) {
    // An empty list of ids means no filter, not an empty result.
    auto all = call("list_workspace_artifacts", {{"chatId", "c1"}, {"executionIds", Json::array()}});
    ASSERT_TRUE(all.ok) << all.value;
    // Newest first, with equal times ordered by path: inside-link.pdf and report.pdf both count as
    // t + 40. "Node_Modules" is listed while "node_modules" is not, so that name is matched by
    // case; "Package.JSON" and "out/Temp" are left out, so those are matched without it.
    EXPECT_EQ(paths_of(all.value),
              (std::vector<std::string>{"e1.pdf", "inside-link.pdf", "report.pdf", "e10/report.pdf",
                                        "e1/sub/data.csv", "e1/report.pdf", "out/temp.png", "out/temporary/a.png",
                                        "b.tar.gz", "Report.PDF", "data.json", "Node_Modules/readme.md",
                                        "old.txt"}));
    std::map<std::string, Json> by_path;
    for (const auto& a : all.value) by_path[a["path"].get<std::string>()] = a;
    // package.json is left out by its name, not by its extension: another .json file is listed,
    // with the kind "other".
    EXPECT_EQ(by_path["data.json"]["kind"], "other");
    // The type is the extension in lower case, while the name keeps its own letters.
    EXPECT_EQ(by_path["Report.PDF"]["type"], "pdf");
    EXPECT_EQ(by_path["Report.PDF"]["name"], "Report.PDF");
    EXPECT_EQ(by_path["b.tar.gz"]["kind"], "archive");
    // The file's time lies before the epoch, at about -4 seconds, and is reported as 0 instead of
    // a negative number.
    EXPECT_EQ(by_path["old.txt"]["createdAt"], 0);
    // The link takes its target's size and time.
    EXPECT_EQ(by_path["inside-link.pdf"]["createdAt"], by_path["report.pdf"]["createdAt"]);

    auto with_temp = call("list_workspace_artifacts", {{"chatId", "c1"}, {"includeTemporary", true}});
    ASSERT_TRUE(with_temp.ok);
    const auto temp = std::find_if(with_temp.value.begin(), with_temp.value.end(),
                                   [](const Json& a) { return a["path"] == "out/Temp/a.png"; });
    ASSERT_NE(temp, with_temp.value.end());
    EXPECT_EQ((*temp)["isTemporary"], true);
    // Exactly one entry more than before, so the option brings back temporary folders but not
    // notes.tmp or a.tar.gz.part. It also shows that leaving out executionIds equals an empty
    // list.
    EXPECT_EQ(with_temp.value.size(), all.value.size() + 1);
}

TEST_F(Listing, RefusedIdsAndAMissingChat) {
    // Besides real separators, the list has their percent-encoded forms, an empty id, a leading
    // space and ".." in the middle of a name. The id is refused as it stands; it is not trimmed or
    // decoded first.
    for (const std::string id : {".", "a/b", "c:1", "%2F", "%5c", "", " c1", "a\\b", "x..y"}) {
        auto r = call("list_workspace_artifacts", {{"chatId", id}});
        EXPECT_FALSE(r.ok) << id;
        EXPECT_EQ(r.value, "invalid_chat_id") << id;
    }
    // "a/b" would be refused as an execution id in a chat that exists. The empty list shows that a
    // missing chat is answered before those ids are looked at.
    auto missing = call("list_workspace_artifacts", {{"chatId", "c2"}, {"executionIds", {"a/b"}}});
    ASSERT_TRUE(missing.ok);
    EXPECT_EQ(missing.value, Json::array());
    // One bad id spoils the whole request, even next to the valid "e1".
    for (const std::string id : {"e1/x", "."}) {
        auto r = call("list_workspace_artifacts", {{"chatId", "c1"}, {"executionIds", {"e1", id}}});
        EXPECT_EQ(r.value, "invalid_execution_id") << id;
    }
    // Asking about an unknown chat must not create its folder.
    EXPECT_FALSE(fs::exists(product() / "sessions" / "c2"));
}

// ------------------------------------------------------------ files

TEST_F(PageServices, FileCommandsRoundTripAndTheirErrors) {
    // Neither "a" nor "b" exists yet, so the first write also has to create both folders.
    const fs::path deep = dir_ / "a" / "b" / "note.txt";
    // One process works through these in order, and later requests depend on earlier ones: the
    // reads need the write, and the last question needs the removal before it. A new request
    // shifts the indexes below.
    const auto r = calls({
        {{"command", "write_text_file_custom"}, {"args", {{"filePath", deep.string()}, {"content", "héllo\n"}}}},
        {{"command", "read_text_file_custom"}, {"args", {{"filePath", deep.string()}}}},
        {{"command", "read_text_file_custom"}, {"args", {{"filePath", (dir_ / "missing").string()}}}},
        {{"command", "remove_file_custom"}, {"args", {{"filePath", (dir_ / "a").string()}}}},
        {{"command", "mkdir_custom"}, {"args", {{"dirPath", ""}}}},
        {{"command", "mkdir_custom"}, {"args", {{"dirPath", deep.string()}}}},
        {{"command", "file_stat_custom"}, {"args", {{"path", deep.string()}}}},
        {{"command", "read_file_custom"}, {"args", {{"path", deep.string()}}}},
        {{"command", "file_exists_custom"}, {"args", {{"path", (dir_ / "a").string()}}}},
        {{"command", "file_exists_custom"}, {"args", {{"path", deep.string() + std::string(1, '\0') + "x"}}}},
        {{"command", "read_file_custom"}, {"args", {{"path", deep.string() + std::string(1, '\0')}}}},
        {{"command", "copy_file_to_clipboard"}, {"args", {{"path", deep.string()}}}},
        {{"command", "copy_file_to_clipboard"}, {"args", {{"path", (dir_ / "a").string()}}}},
        {{"command", "copy_file_to_clipboard"}, {"args", {{"path", "no such"}}}},
        {{"command", "remove_file_custom"}, {"args", {{"filePath", deep.string()}}}},
        {{"command", "file_exists_custom"}, {"args", {{"path", deep.string()}}}},
    });
    ASSERT_EQ(r.size(), 16u);
    EXPECT_TRUE(r[0].ok && r[0].value.is_null()) << r[0].value;
    EXPECT_EQ(r[1].value, "héllo\n");
    EXPECT_EQ(r[2].value, "Failed to read file: No such file or directory (os error 2)");
    EXPECT_EQ(r[3].value, "Failed to remove file: Is a directory (os error 21)");
    // The refused removal must leave the folder and its content alone, as the later requests still
    // use the file in it.
    EXPECT_TRUE(fs::is_directory(dir_ / "a"));
    // An empty path counts as nothing to do and succeeds, whereas a path taken by a file is an
    // error.
    EXPECT_TRUE(r[4].ok && r[4].value.is_null());
    EXPECT_EQ(r[5].value, "Failed to create directory: File exists (os error 17)");
    // The size counts bytes, not letters: "é" takes two in UTF-8, so the five letters and the
    // newline make 7.
    EXPECT_EQ(base::json::dump(r[6].value), R"({"is_dir":false,"is_file":true,"size":7})");
    // 195 and 169 are the two bytes of "é"; the file comes back as numbers, without any decoding.
    EXPECT_EQ(r[7].value, Json::array({104, 195, 169, 108, 108, 111, 10}));
    EXPECT_EQ(r[8].value, true);
    // Cut at the NUL, the path would name the existing note and the answer would be true.
    EXPECT_EQ(r[9].value, false);
    EXPECT_EQ(r[10].value, "Failed to read file: Invalid argument (os error 22)");
    // Only an existing regular file gets as far as this answer. The folder and the missing name
    // that follow are refused with their own texts first.
    EXPECT_EQ(r[11].value, "Copy file to clipboard is not yet supported on Linux");
    EXPECT_EQ(r[12].value, "Path is not a file: " + (dir_ / "a").string());
    EXPECT_EQ(r[13].value, "File not found: no such");
    EXPECT_TRUE(r[14].ok);
    EXPECT_EQ(r[15].value, false);
}

TEST_F(PageServices, TextThatIsNotUtf8AndAnEmptyFile) {
    // In UTF-8 the byte e9 begins a sequence of three, and here the text ends right after it. The
    // text command must fail instead of replacing the byte.
    put(dir_ / "latin1.txt", "caf\xe9");
    put(dir_ / "empty", "");
    const auto r = calls({
        {{"command", "read_text_file_custom"}, {"args", {{"filePath", (dir_ / "latin1.txt").string()}}}},
        {{"command", "read_file_custom"}, {"args", {{"path", (dir_ / "empty").string()}}}},
    });
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].value, "Failed to read file: stream did not contain valid UTF-8");
    EXPECT_EQ(r[1].value, Json::array());
}

TEST_F(PageServices, TheOverlayAndOtherOriginsMayNotWrite) {
    const fs::path target = dir_ / "x" / "y.txt";
    const Json args = {{"filePath", target.string()}, {"content", "x"}};
    // Each pair differs from the permitted defaults of call() in one thing, first the window and
    // then the port, so each is shown to be enough for a refusal.
    for (const auto& [window, url] : std::vector<std::pair<std::string, std::string>>{
             {"meeting-recording-overlay", "http://127.0.0.1:3416/"}, {"main", "http://127.0.0.1:4000/"}}) {
        auto r = call("write_text_file_custom", args, window, url);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, "Command write_text_file_custom not allowed by ACL");
    }
    // Not even the parent folder was made, so the refusal came before any work on the path.
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// ------------------------------------------------------------ data paths

TEST_F(PageServices, HostAndApplication) {
    const auto r = calls({{{"command", "get_host_os"}}, {{"command", "get_app_info"}}});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].value, "linux");
    // Compared as text to fix the order of the keys as well. The description itself is left open.
    const std::string info = base::json::dump(r[1].value);
    EXPECT_THAT(info, ::testing::StartsWith(R"({"description":")"));
    EXPECT_THAT(info, ::testing::EndsWith(R"(","name":"Tovrane","version":"0.6.17"})"));
}

TEST_F(PageServices, DataFoldersFollowTheRegion) {
    const std::vector<Json> folders = {{{"command", "get_data_directory"}},
                                       {{"command", "get_storage_directory"}},
                                       {{"command", "get_memory_directory"}}};
    auto cn = calls(folders);
    ASSERT_EQ(cn.size(), 3u);
    EXPECT_EQ(cn[0].value, product().string());
    EXPECT_EQ(cn[1].value, product().string() + "/data/storage");
    EXPECT_EQ(cn[2].value, product().string() + "/memory");
    // Asking for a folder also creates it here; the other region differs in this for the storage
    // folder.
    for (const auto& a : cn) EXPECT_TRUE(fs::is_directory(a.value.get<std::string>())) << a.value;

    // Removed so that the last check of this test can show that the other region does not create
    // it again.
    fs::remove_all(product());
    env_["TOVRANE_REGION"] = "intl";
    env_["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    auto intl = calls(folders);
    ASSERT_EQ(intl.size(), 3u);
    EXPECT_THAT(intl[0].value.get<std::string>(), ::testing::StartsWith((dir_ / "config").string() + "/"));
    // The folder's name below the configuration folder is not fixed by the test, so the two other
    // paths are checked relative to the answer.
    const fs::path data = intl[0].value.get<std::string>();
    EXPECT_EQ(intl[1].value, (data / "storage").string());
    EXPECT_EQ(intl[2].value, (data / "memory").string());
    // In this region the storage path is only named, while the memory folder is created.
    EXPECT_FALSE(fs::exists(data / "storage"));
    EXPECT_TRUE(fs::is_directory(data / "memory"));
    EXPECT_FALSE(fs::exists(product()));
}

TEST_F(PageServices, HomeFolderAndSkillsFolder) {
    // A variable that is set but empty still counts and wins over HOME. Only when it is absent is
    // HOME used.
    env_["USERPROFILE"] = "";
    EXPECT_EQ(call("home_dir_custom").value, "");
    env_.erase("USERPROFILE");
    EXPECT_EQ(call("home_dir_custom").value, home().string());
    // A relative HOME is not accepted, and the error then names USERPROFILE, the variable that is
    // asked first.
    env_["HOME"] = "relative";
    EXPECT_EQ(call("home_dir_custom").value, "USERPROFILE environment variable not set");
    // HOME is still "relative" at this point, so the skills folder is found from the tool's own
    // location and not from the home folder.
    const auto skills = call("get_bundled_skills_dir");
    EXPECT_EQ(skills.value, std::string(TOVRANE_BUILD_DIR) + "/bin");
}

// ------------------------------------------------------------ token

TEST_F(PageServices, TokenIsSealedOnDiskAndLoadsInTheNextProcess) {
    auto saved = call("save_token", {{"token", "héllo ✓"}});
    ASSERT_TRUE(saved.ok) << saved.value;
    const fs::path token = product() / "token";
    EXPECT_THAT(console(), ::testing::HasSubstr("[TokenFile] Token saved to " + token.string() + "\n"));
    // The log may name the path but must not show the token.
    EXPECT_THAT(console(), ::testing::Not(::testing::HasSubstr("héllo")));
    struct stat st {};
    ASSERT_EQ(::stat(token.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string line = slurp(token);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto sealed = base::base64::decode(line);
    ASSERT_TRUE(sealed) << sealed.error();
    // Searching the decoded bytes matters: in the base64 text the token would not be visible even
    // if it were stored in the clear.
    EXPECT_EQ(sealed->find("héllo"), std::string::npos);
    EXPECT_TRUE(sealed->starts_with("TVP1"));

    // This load runs in a new process, so whatever opens the sealed file must survive the one that
    // wrote it.
    EXPECT_EQ(call("load_token").value, "héllo ✓");

    // A failed save (the new file may not grow past 512 bytes) keeps the
    // token saved before.
    const std::string first(1000, 'a');
    ASSERT_TRUE(call("save_token", {{"token", first}}).ok);
    const std::string kept = slurp(token);
    // The limit normally kills a process with SIGXFSZ. Ignoring that signal, which carries over
    // `exec`, turns it into a failed write with error 27. The base64 of 1000 bytes is over 1300
    // characters, well beyond the limit, while the tool's short answer still fits.
    auto failed = calls({{{"command", "save_token"}, {"args", {{"token", std::string(1000, 'b')}}}}},
                        "trap '' XFSZ; ulimit -f 1");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].value, "Failed to write token: File too large (os error 27)");
    EXPECT_EQ(slurp(token), kept);
    EXPECT_EQ(call("load_token").value, first);
    // Makes sure the loop below has something to check: it would pass without a single comparison
    // in an empty folder.
    EXPECT_EQ(fs::directory_iterator(product()) != fs::directory_iterator(), true);
    // The failed save must not leave a partly written file beside the token.
    for (const auto& e : fs::directory_iterator(product())) EXPECT_EQ(e.path().filename(), "token");

    auto deleted = call("delete_token");
    EXPECT_TRUE(deleted.ok);
    EXPECT_THAT(console(), ::testing::HasSubstr("[TokenFile] Token deleted\n"));
    // No file is answered with null and no error, unlike an empty file, which loads as an empty
    // token.
    EXPECT_TRUE(call("load_token").value.is_null());
    // Deleting a token that is already gone succeeds as well.
    EXPECT_TRUE(call("delete_token").ok);
}

TEST_F(PageServices, TokenFilesWrittenByHandAndTheirFaults) {
    const fs::path token = product() / "token";
    struct Case {
        std::string content;
        bool ok;
        Json value;
    };
    // "hi" encodes to "aGk=", and the base64 cases are variations of it. "aGk" lacks the padding,
    // '*' is character 42 at offset 3, and five symbols cannot form whole groups. In "aGl=" the
    // 'l' stands for 37, binary 100101: three symbols hold 18 bits but two bytes need 16, and the
    // two spare bits must be zero.
    const Case cases[] = {
        {base::base64::encode("plain token") + "\n", true, "plain token"},
        {"", true, ""},
        {"aGk", false, "Failed to decode token: Invalid padding"},
        {"aGk*", false, "Failed to decode token: Invalid symbol 42, offset 3."},
        {"aGl=", false, "Failed to decode token: Invalid last symbol 108, offset 2."},
        {"aGkhh", false, "Failed to decode token: Invalid input length: 5"},
        {base::base64::encode("\xff"), false, "Invalid token: invalid utf-8 sequence of 1 bytes from index 0"},
        {base::base64::encode("ok\xe2\x82"), false, "Invalid token: incomplete utf-8 byte sequence from index 2"},
        {base::base64::encode("a\xc3("), false, "Invalid token: invalid utf-8 sequence of 1 bytes from index 1"},
        {"\xff", false, "Failed to read token: stream did not contain valid UTF-8"},
        // Our magic with a tag that does not verify: taken as the bytes.
        {base::base64::encode(std::string("TVP1") + std::string(28, 'a')), true,
         std::string("TVP1") + std::string(28, 'a')},
    };
    std::vector<Json> loads;
    for (const auto& c : cases) {
        put(token, c.content);
        // The load refuses a file that others may access, and a file made by put() gets its mode
        // from the umask. Without this line the mode, not the content, could decide the result.
        fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
        auto r = call("load_token");
        EXPECT_EQ(r.ok, c.ok) << c.content;
        EXPECT_EQ(r.value, c.value) << c.content;
    }
}

// Whatever else sits at the token path is read like the data protection
// key is: a pipe, a link (to a file whose bytes must not show in an
// error), another user's file, or one of ours that others may read (as an
// older build might have left) is refused at once with the read error. The
// file stays as it is; the next save puts a private file in its place.
TEST_F(PageServices, TokenPathsThatAreNotOurPrivateFileAreRefusedAtOnce) {
    const fs::path token = product() / "token";
    // May be null where there is no such user; the case that needs it checks this before use.
    const passwd* nobody = ::getpwnam("nobody");
    struct Case {
        const char* name;
        std::function<bool()> make;
        std::string error;
    };
    // Each `make` builds one kind of file at the token path and returns false if the system does
    // not let it, which skips the case. The content, where there is any, is valid base64, so the
    // refusal can come only from the file itself.
    const Case cases[] = {
        {"a pipe", [&] { return ::mkfifo(token.c_str(), 0600) == 0; }, "Failed to read token: it is not a regular file"},
        {"a link", [&] { return ::symlink("/etc/passwd", token.c_str()) == 0; },
         "Failed to read token: it is a symbolic link"},
        {"another user's file",
         [&] {
             put(token, base::base64::encode("theirs"));
             ::chmod(token.c_str(), 0600);
             // Only root may give a file away, so the case is skipped for other users.
             return ::geteuid() == 0 && nobody && ::chown(token.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
         },
         "Failed to read token: it belongs to another user"},
        {"a file others may read",
         [&] {
             put(token, base::base64::encode("older"));
             return ::chmod(token.c_str(), 0644) == 0;
         },
         "Failed to read token: others may access it (its mode must be 0600)"},
        {"a file beyond 64 KiB",
         [&] {
             // 65540 characters, a multiple of four, so the text would decode and only its size is
             // wrong.
             put(token, std::string(64 * 1024 + 4, 'A'));
             return ::chmod(token.c_str(), 0600) == 0;
         },
         "Failed to read token: it is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(product());
        // The round before leaves a saved token here, and mkfifo and symlink fail on a name that
        // is taken. For a link this removes the link, not the file it points to.
        fs::remove(token);
        if (!c.make()) {
            std::cout << "[  SKIPPED ] " << c.name << ": cannot be made here (another user's file needs root)\n";
            continue;
        }
        // Refusal, repair and reading back happen in one process, so the failed first load must
        // not keep the later requests from working.
        const auto answers = calls({{{"command", "load_token"}}, {{"command", "save_token"}, {"args", {{"token", "new"}}}},
                                    {{"command", "load_token"}}});
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_FALSE(answers[0].ok);
        EXPECT_EQ(answers[0].value, c.error);
        EXPECT_TRUE(answers[1].ok) << answers[1].value;
        EXPECT_EQ(answers[2].value, "new");
        struct stat st {};
        // lstat looks at the path itself. With stat, a link left in place would be followed and
        // its target would pass as a regular file.
        ASSERT_EQ(::lstat(token.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

}  // namespace
