// Runs `tovrane-ipc` the way the page-service tests need it: a desktop of
// the test's own (only the handlers the test installs), a private session
// bus, and the tool's answers, events and log records kept apart.
#pragma once

#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/process/process.h"
#include "tests/support/private_bus.h"
#include "tests/support/wait.h"

namespace tovrane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::wait_until;

// A file that does not exist yet reads as an empty string, since a stream that failed to open
// yields no characters. Polls on a handler's record can therefore start before the record is
// there.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A closing newline adds no empty entry: "a\n" gives one line and "" gives none, so the size of
// the result can be compared with a number of records.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

struct ToolRun {
    // Stays -1 when there is no exit status to report, because the tool did not start or did not
    // end in time.
    int code = -1;
    std::string out;
    std::string err;

    // The event lines of standard error, as {"event","target","payload"}.
    std::vector<base::json::Json> events(const std::string& name) const {
        std::vector<base::json::Json> found;
        for (const auto& l : lines(err)) {
            auto v = base::json::parse(l);
            // Standard error mixes event lines with log records, so a line that is not a JSON
            // object with this key is passed over. Matches keep the order in which they were
            // written.
            if (v && v->is_object() && v->contains("event") && (*v)["event"] == name) found.push_back(*v);
        }
        return found;
    }

    // The lines of standard error that call the page's callback `id`, as
    // {"callback","target","payload"}.
    std::vector<base::json::Json> callbacks(std::uint32_t id) const {
        std::vector<base::json::Json> found;
        for (const auto& l : lines(err)) {
            auto v = base::json::parse(l);
            if (v && v->is_object() && v->contains("callback") && (*v)["callback"] == id) found.push_back(*v);
        }
        return found;
    }
};

class PageServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/page-services-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and is read back only after the call.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "home");
        bus_ = std::make_unique<test_support::PrivateBus>(dir_);
        ASSERT_TRUE(bus_->ok());
    }
    void TearDown() override {
        // The bus was given this folder, so it goes first and the folder is removed after it.
        bus_.reset();
        fs::remove_all(dir_);
    }

    // A handler for web addresses, mail, folders and text files that
    // records each argument it is given, one per line.
    fs::path install_recorder() {
        const fs::path opened = dir_ / "opened";
        const fs::path recorder = dir_ / "recorder";
        // Only "$1" is recorded, and quoted: an address split at a space, such as "a b", would
        // show up as "a". Appending lets several opens share the record. The temporary stream
        // closes the script at the end of this statement, before anything can run it.
        std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
        fs::permissions(recorder, fs::perms::owner_all);
        const std::string types =
            "x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;inode/directory;text/plain;";
        fs::create_directories(dir_ / "data" / "applications");
        std::ofstream(dir_ / "data" / "applications" / "recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
            << " %u\nMimeType=" << types << "\n";
        fs::create_directories(dir_ / "config");
        std::ofstream list(dir_ / "config" / "mimeapps.list");
        list << "[Default Applications]\n";
        // The list ends in ';', and getline gives no empty type after the last separator, so each
        // type gets exactly one default entry.
        std::istringstream each(types);
        for (std::string type; std::getline(each, type, ';');) list << type << "=recorder.desktop;\n";
        return opened;
    }

    // XDG_DATA_DIRS and XDG_CONFIG_DIRS name a folder that is not created here, which keeps the
    // machine's own applications and defaults out of the lookup. The `env` pairs are set after
    // these, so a test can bring back a removed variable, as "TOVRANE_LOG=warn" does.
    platform::Command tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
        platform::Command cmd(std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-ipc");
        cmd.args(args)
            .env("HOME", (dir_ / "home").string())
            .env("XDG_DATA_HOME", (dir_ / "data").string())
            .env("XDG_DATA_DIRS", (dir_ / "none").string())
            .env("XDG_CONFIG_HOME", (dir_ / "config").string())
            .env("XDG_CONFIG_DIRS", (dir_ / "none").string())
            .env("DBUS_SESSION_BUS_ADDRESS", bus_->address())
            .env_remove("TOVRANE_REGION")
            .env_remove("TOVRANE_LOG");
        for (const auto& kv : env) {
            // Splits at the first '=', so a value may hold more of them. Each entry must contain
            // one: without it the whole text would become both name and value.
            const auto eq = kv.find('=');
            cmd.env(kv.substr(0, eq), kv.substr(eq + 1));
        }
        return cmd;
    }

    platform::Stdio file(const fs::path& p, int flags) const {
        return platform::Stdio::file(platform::UniqueFd(::open(p.c_str(), flags | O_CLOEXEC, 0600)));
    }

    // One call: `tovrane-ipc COMMAND JSON-ARGS`.
    ToolRun call(const std::string& command, const base::json::Json& args, const std::vector<std::string>& env = {}) {
        auto cmd = tool({command, base::json::dump(args)}, env);
        // Both files are truncated for each run, so a ToolRun never holds output of an earlier
        // call.
        cmd.standard_input(platform::Stdio::null())
            .standard_output(file(dir_ / "out", O_WRONLY | O_CREAT | O_TRUNC))
            .standard_error(file(dir_ / "err", O_WRONLY | O_CREAT | O_TRUNC));
        auto child = platform::spawn(std::move(cmd));
        EXPECT_TRUE(child) << (child ? "" : child.error().text());
        if (!child) return {};
        auto status = child->wait_timeout(120s);
        // The outer check is for a wait that failed, the inner one for a tool still running at the
        // deadline.
        EXPECT_TRUE(status && *status);
        ToolRun run;
        run.code = status && *status ? (*status)->code_or_signal() : -1;
        run.out = slurp(dir_ / "out");
        run.err = slurp(dir_ / "err");
        return run;
    }

    fs::path dir_;
    std::unique_ptr<test_support::PrivateBus> bus_;
};

}  // namespace tovrane::testing
