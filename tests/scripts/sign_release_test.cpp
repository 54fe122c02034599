// scripts/sign-release signs only with a regular Ed25519 private key: any
// other key, or a key file that is not a regular file, is refused before the
// feed is written, and the feed stays as it was.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files/private_files.h"
#include "platform/process/child_output.h"
#include "platform/process/process.h"

namespace {

namespace fs = std::filesystem;
const fs::path kSource = TOVRANE_SOURCE_DIR;

// The code stays -1 when the child cannot be started or waited for, so a check for 0 or 1 then
// fails instead of passing by accident.
struct Ran {
    int code = -1;
    std::string err;
};

// The first element is the program and the rest are its arguments, so argv must not be empty.
Ran run(const std::vector<std::string>& argv) {
    platform::Command cmd(argv.front());
    for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
    cmd.standard_input(platform::Stdio::null())
        .standard_output(platform::Stdio::piped())
        .standard_error(platform::Stdio::piped());
    Ran ran;
    auto child = platform::spawn(std::move(cmd));
    if (!child) return ran;
    // Both pipes are drained before the wait: a child that fills a pipe blocks until someone reads
    // it, and waiting first could then hang for good.
    auto output = platform::read_both_outputs(child->take_stdout(), child->take_stderr());
    auto status = child->wait();
    if (output) ran.err = output->err;
    if (status) ran.code = status->code_or_signal();
    return ran;
}

// A file that cannot be opened reads as empty text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SignRelease : public testing::Test {
protected:
    void SetUp() override {
        dir_ = *platform::make_private_dir(fs::temp_directory_path(), "sign-release-");
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before a test runs the script.
        std::ofstream(installer()) << "#!/bin/sh\nexit 0\n";
        std::ofstream(feed()) << "{\"version\": \"1.0.0\"}\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path installer() const { return dir_ / "Tovrane_1.2.3_linux_amd64.run"; }
    fs::path feed() const { return dir_ / "release.json"; }
    // The algorithm serves both as the openssl argument and as the file name, so key("rsa") leaves
    // rsa.pem in the test folder.
    fs::path key(const std::string& algorithm) const {
        const fs::path path = dir_ / (algorithm + ".pem");
        std::vector<std::string> argv = {"/usr/bin/openssl", "genpkey", "-algorithm", algorithm, "-out", path.string()};
        if (algorithm == "rsa") argv.insert(argv.end(), {"-pkeyopt", "rsa_keygen_bits:2048"});
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(run(argv).code, 0) << algorithm;
        return path;
    }
    Ran sign(const fs::path& key_file) const {
        return run({(kSource / "scripts" / "sign-release").string(), key_file.string(), installer().string()});
    }

    fs::path dir_;
};

TEST_F(SignRelease, RefusesEveryKeyButAnEd25519PrivateKeyAndLeavesTheFeed) {
    const std::string before = read_text(feed());
    const fs::path fifo = dir_ / "key.fifo";
    // Opening a FIFO for reading blocks until a writer comes, and none does here, so the script
    // has to look at the file type before it reads the key.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A public key of the right kind is no private key either.
    const fs::path ed25519 = key("ed25519");
    const fs::path public_key = dir_ / "public.pem";
    ASSERT_EQ(run({"/usr/bin/openssl", "pkey", "-in", ed25519.string(), "-pubout", "-out", public_key.string()}).code, 0);
    struct Case {
        fs::path key;
        const char* says;
    };
    // The whole list is built before the first round, so the rsa and ed448 keys exist before any
    // signing. The missing file shares its message with the FIFO.
    for (const Case& c : {Case{key("rsa"), "is not an Ed25519 private key"}, Case{key("ed448"), "is not an Ed25519 private key"},
                          Case{public_key, "is not an Ed25519 private key"}, Case{fifo, "is not a regular file"},
                          Case{dir_ / "missing.pem", "is not a regular file"}}) {
        const Ran ran = sign(c.key);
        EXPECT_EQ(ran.code, 1) << c.key;
        EXPECT_THAT(ran.err, testing::HasSubstr(c.says)) << c.key;
        EXPECT_EQ(read_text(feed()), before) << c.key;
    }

    // The accepted key comes last because it changes the feed, which the rounds above compare with
    // its first text. It also shows that the same installer and feed can be signed, so the
    // refusals came from the keys.
    const Ran signed_feed = sign(ed25519);
    EXPECT_EQ(signed_feed.code, 0) << signed_feed.err;
    EXPECT_THAT(read_text(feed()), testing::HasSubstr("\"Tovrane_1.2.3_linux_amd64.run\""));
}

}  // namespace
