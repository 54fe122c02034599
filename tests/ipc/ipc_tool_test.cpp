// `tovrane-ipc` as a page would use it: one call per run, or many over
// standard input, through the real check and dispatcher.
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

class IpcTool : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrane-ipc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    platform::Stdio file(const fs::path& p, int flags) {
        return platform::Stdio::file(platform::UniqueFd(::open(p.c_str(), flags | O_CLOEXEC, 0600)));
    }

    ToolRun run(const std::vector<std::string>& args, const std::string& input = "") {
        std::ofstream(dir_ / "in") << input;
        platform::Command cmd(std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-ipc");
        cmd.args(args).env("HOME", (dir_ / "home").string()).env_remove("TOVRANE_REGION");
        cmd.standard_input(file(dir_ / "in", O_RDONLY));
        cmd.standard_output(file(dir_ / "out", O_WRONLY | O_CREAT | O_TRUNC));
        cmd.standard_error(file(dir_ / "err", O_WRONLY | O_CREAT | O_TRUNC));
        auto child = platform::spawn(std::move(cmd));
        EXPECT_TRUE(child) << (child ? "" : child.error());
        if (!child) return {-1, "", ""};
        auto status = child->wait_timeout(std::chrono::seconds(30));
        EXPECT_TRUE(status && *status);
        const int code = status && *status ? (*status)->code_or_signal() : -1;
        return {code, slurp(dir_ / "out"), slurp(dir_ / "err")};
    }

    fs::path dir_;
};

TEST_F(IpcTool, RefusalsAndArgumentErrorsAreOneJsonLineWithExitCodeOne) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"get_system_locale"}, R"("Command get_system_locale not allowed by ACL")"},
        {{"--window", "meeting-recording-overlay", "get_data_directory"},
         R"("Command get_data_directory not allowed by ACL")"},
        {{"--url", "http://127.0.0.1:4000/", "get_host_os"}, R"("Command get_host_os not allowed by ACL")"},
        {{"--url", "https://127.0.0.1:3416/", "get_host_os"}, R"("Command get_host_os not allowed by ACL")"},
        // Passes the check; the body refuses.
        {{"copy_file_to_clipboard", R"({"path":"/no/such/file"})"}, R"("File not found: /no/such/file")"},
        {{"file_exists_custom", "{}"},
         R"("invalid args `path` for command `file_exists_custom`: command file_exists_custom missing required key path")"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.code, 1) << c.args.back();
        EXPECT_EQ(r.out, c.line + "\n") << c.args.back();
    }
}

TEST_F(IpcTool, AnswersGoToStdoutAndWhatCommandsPrintToStderr) {
    auto r = run({"get_power_status"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\"preventSleepActive\":false}\n");

    r = run({"restart_app"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "null\n");
    EXPECT_NE(r.err.find("🔄 Relaunch requested\n"), std::string::npos);
    EXPECT_NE(r.err.find("{\"exit_requested\":0}\n"), std::string::npos);

    EXPECT_EQ(run({"--bogus"}).code, 2);
    EXPECT_EQ(run({}).code, 2);
}

TEST_F(IpcTool, StdinLinesAreAnsweredInOrderInOneProcess) {
    const auto r = run({"--stdin"},
                       "{\"command\":\"restart_app\"}\n"
                       "{\"command\":\"get_power_status\",\"window\":\"meeting-recording-overlay\"}\n"
                       "not json\n"
                       "{\"command\":\"file_exists_custom\",\"args\":{}}\n"
                       "{\"command\":\"read_startup_metrics\",\"url\":\"http://localhost:3515/x\"}\n");
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> lines;
    std::stringstream s(r.out);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], R"({"ok":true,"value":null})");
    EXPECT_EQ(lines[1], R"({"ok":false,"error":"Command get_power_status not allowed by ACL"})");
    EXPECT_TRUE(lines[2].starts_with(R"({"ok":false,"error":"invalid request line: )")) << lines[2];
    EXPECT_EQ(lines[3], R"({"ok":false,"error":"invalid args `path` for command `file_exists_custom`: command file_exists_custom missing required key path"})");
    EXPECT_EQ(lines[4], R"({"ok":true,"value":null})");
}

}  // namespace
