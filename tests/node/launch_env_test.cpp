// The server's environment, its search path and the start-up secrets.
#include <sys/stat.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/version.h"
#include "base/console.h"
#include "base/log.h"
#include "node_test_support.h"
#include "src/node/boot_secrets.h"
#include "src/node/launch.h"
#include "src/core/startup_metrics.h"

namespace tovrane::node {
namespace {

namespace fs = std::filesystem;
using testing::stored_secret;

// Gives lookup by name; the order is lost and a repeated name would keep its first row, so order
// and repeats have to be checked on the EnvList itself.
std::map<std::string, std::string> as_map(const EnvList& env) { return {env.begin(), env.end()}; }

// Only the home varies between tests. An empty home still leaves HOME and USERPROFILE pointing at
// the fixture's folder unless the test unsets them.
LaunchBase base_for(const std::string& home) {
    return LaunchBase{home, "/p", "me", "/bin/sh", "/data/data.db", "/tmp/claude"};
}

// The TempHome member is built anew before each test body and clears the region, the cloud address
// and the product home variables, so what one test sets with setenv does not reach the next test
// of this fixture.
class NodeLaunchEnv : public ::testing::Test {
protected:
    testing::TempHome home_;
};

TEST_F(NodeLaunchEnv, RowsComeInOrderAndTheStartupIdIsLast) {
    const auto env = build_server_environment(base_for(home_.dir().string()));
    const std::vector<std::string>& expected = testing::kServerEnvironmentRows;
    std::vector<std::string> names;
    for (const auto& [name, value] : env) names.push_back(name);
    // Comparing whole vectors catches a missing, extra, repeated or misplaced row at once, which
    // the map below could not.
    EXPECT_EQ(names, expected);
    const auto m = as_map(env);
    // TempHome has unset the region, so this is the default.
    EXPECT_EQ(m.at("TOVRANE_REGION"), "cn");
    EXPECT_EQ(m.at("LLM_EMBEDDING_MODEL"), "text-embedding-v3");
    EXPECT_EQ(m.at("RUZOZIZIVUZ_HOME"), home_.product().string());
    EXPECT_EQ(m.at("NODE_COMPILE_CACHE"), (home_.product() / "cache" / "node-compile").string());
    EXPECT_EQ(m.at("ANTHROPIC_BASE_URL"), "http://127.0.0.1:3416/api/ai");
    EXPECT_EQ(m.at("NEXT_PUBLIC_APP_VERSION"), std::string(base::version()));
    EXPECT_EQ(m.at("TOVRANE_STARTUP_ID"), startup_id());
    EXPECT_EQ(m.at("TOVRANE_BROWSER_STATE_DIR"), home_.product().string() + "/browser");
    // Only the start is compared, since the port is not fixed by this test.
    EXPECT_TRUE(m.at("TOVRANE_BROWSER_LAUNCH_URL").starts_with("http://127.0.0.1:"));
    // Later servers get the same endpoint.
    EXPECT_EQ(as_map(build_server_environment(base_for(home_.dir().string()))).at("TOVRANE_BROWSER_LAUNCH_TOKEN"),
              m.at("TOVRANE_BROWSER_LAUNCH_TOKEN"));
}

TEST_F(NodeLaunchEnv, RegionDecidesCloudAddressEmbeddingModelAndProductHome) {
    ::setenv("TOVRANE_REGION", "  LOCAL ", 1);
    // The region is trimmed and matched without regard to case, and "local" is passed on as "dev".
    auto dev = as_map(build_server_environment(base_for(home_.dir().string())));
    EXPECT_EQ(dev.at("TOVRANE_REGION"), "dev");
    EXPECT_EQ(dev.at("CLOUD_API_URL"), "http://localhost:3516");
    EXPECT_EQ(dev.at("NEXT_PUBLIC_CLOUD_API_URL"), "http://localhost:3516");
    EXPECT_EQ(dev.at("LLM_EMBEDDING_MODEL"), "qwen/qwen3-embedding-4b");
    // The product home row is left out for this region, while the default region has it.
    EXPECT_EQ(dev.count("RUZOZIZIVUZ_HOME"), 0u);

    ::setenv("CLOUD_API_URL", "  https://cloud.example  ", 1);
    EXPECT_EQ(as_map(build_server_environment(base_for(""))).at("CLOUD_API_URL"), "https://cloud.example");
    ::setenv("CLOUD_API_URL", "   ", 1);
    // A value of blanks alone counts as unset, so the address falls back to that of the region,
    // which is still the local one.
    EXPECT_EQ(as_map(build_server_environment(base_for(""))).at("CLOUD_API_URL"), "http://localhost:3516");

    ::unsetenv("TOVRANE_REGION");
    ::setenv("RUZOZIZIVUZ_HOME", "  ", 1);
    EXPECT_EQ(as_map(build_server_environment(base_for(home_.dir().string()))).at("RUZOZIZIVUZ_HOME"),
              home_.product().string());
    ::setenv("RUZOZIZIVUZ_HOME", "/elsewhere", 1);
    // A real value already in the environment suppresses the row, whereas the blank one above was
    // replaced by the product folder.
    EXPECT_EQ(as_map(build_server_environment(base_for(home_.dir().string()))).count("RUZOZIZIVUZ_HOME"), 0u);
}

TEST_F(NodeLaunchEnv, SearchPathPutsTheCandidateFirstUnlessItAlreadyLeads) {
    // The trailing slash does not make it a different folder: the candidate's folder already
    // leads, so the path comes back unchanged.
    EXPECT_EQ(search_path_for_candidate("/opt/node/bin/node", "/opt/node/bin/:/usr/bin"), "/opt/node/bin/:/usr/bin");
    // Further on is not enough: it goes in front.
    EXPECT_EQ(search_path_for_candidate("/opt/node/bin/node", "/a:/opt/node/bin"), "/opt/node/bin:/a:/opt/node/bin");
    // Paths differ by case on this system.
    EXPECT_EQ(search_path_for_candidate("/Opt/node", "/opt:/a"), "/Opt:/opt:/a");
    // A folder with a colon in its name would be read as two entries of the list, so it is not
    // added.
    EXPECT_EQ(search_path_for_candidate("/we:ird/node", "/a"), "/a");
    EXPECT_EQ(search_path_for_candidate("/opt/node", ""), "/opt");
    // A bare name has no folder to put in front.
    EXPECT_EQ(search_path_for_candidate("node", "/a"), "/a");
}

TEST_F(NodeLaunchEnv, StageOneSearchPathListsRuntimeFoldersThenTheInheritedPath) {
    const std::string home = home_.dir().string();
    const auto path = compose_search_path(fs::path("/pkg/runtime/bin/node"), home, "/usr/bin:/bin");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The folders between this prefix and the tail below are left unchecked.
    EXPECT_EQ(path.rfind("/pkg/runtime/bin:" + (home_.product() / "node").string() + ":" + home + "/.nvm/versions/node/v22.23.4/bin:", 0), 0u) << path;
    const std::string tail = ":/usr/local/bin:/usr/bin:/usr/bin:/bin";
    // /usr/bin appears twice because the fixed folders are followed by the inherited path as it
    // stands, without removing repeats.
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail) << path;
    // Without a usable home no home-based folder is offered (nor "/.nvm/...").
    ::unsetenv("USERPROFILE");
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    const auto homeless = compose_search_path(std::nullopt, "", "");
    // The last colon is the separator before the empty inherited path; search_path_for_candidate
    // adds none in that case.
    EXPECT_EQ(homeless, "/usr/local/bin:/usr/bin:");
}

TEST(NodeBase64, DecodesTheStandardAlphabetLeniently) {
    // Padding is ignored at the end in any amount, even alone, but is an error before further
    // letters. For "YQ" the values 24 and 16 give the bits 011000 010000: the first eight are
    // 0x61, "a", and four are left over. "YR" differs only in those four.
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"aGVsbG8=", "hello"}, {"aGVsbG8", "hello"}, {"aGk==", "hi"}, {"", ""}, {"====", ""},
        {"aGVs bG8=", std::nullopt}, {"aGVs-bG8", std::nullopt}, {"aG=Vs", std::nullopt}, {"a_b", std::nullopt},
        {"YQ", "a"}, {"YR", "a"},  // left-over bits are dropped whatever they hold
    };
    for (const auto& c : cases) {
        auto r = decode_base64(c.in);
        if (c.out) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, *c.out) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), "Invalid base64 character");
        }
    }
}

TEST(NodeBootSecrets, RowsDecodeTwiceAndEncryptionKeyFollowsAuthSecret) {
    // stored_secret encodes twice, so each good row needs two decodings. The third row already
    // fails the first one; the fourth decodes, but to bytes that are not UTF-8.
    BootSecretSettings settings{
        {"AUTH_SECRET", stored_secret("auth-value")},
        {"TG_APP_ID", stored_secret("")},
        {"TG_APP_HASH", "not base64!"},
        {"SLACK_CLIENT_ID", stored_secret("\xff\xfe")},
    };
    std::map<std::string, std::string> map;
    insert_boot_secrets(map, settings);
    // Bad rows are dropped without spoiling the others, and an empty value is kept as a row.
    // ENCRYPTION_KEY has no setting here and takes the decoded AUTH_SECRET.
    EXPECT_EQ(map, (std::map<std::string, std::string>{
                       {"AUTH_SECRET", "auth-value"}, {"ENCRYPTION_KEY", "auth-value"}, {"TG_APP_ID", ""}}));
    EXPECT_EQ(build_boot_payload(settings), R"({"AUTH_SECRET":"auth-value","ENCRYPTION_KEY":"auth-value","TG_APP_ID":""})");

    settings["AUTH_SECRET"] = "a-b";
    // Without this the rows of the first call would still be in the map and hide the result.
    map.clear();
    insert_boot_secrets(map, settings);
    // The dash is outside the standard alphabet, so AUTH_SECRET is lost and ENCRYPTION_KEY goes
    // with it.
    EXPECT_EQ(map.count("AUTH_SECRET") + map.count("ENCRYPTION_KEY"), 0u);
    EXPECT_EQ(build_boot_payload({}), "{}");
}

TEST_F(NodeLaunchEnv, SettingsFileMustBeOursAndPrivateAndIsNeverQuoted) {
    const fs::path file = home_.product() / "boot_secrets.json";
    base::console::Capture console;
    base::log::Capture log;
    EXPECT_TRUE(read_boot_secret_settings(file).empty());  // absent: nothing, silently
    EXPECT_TRUE(console.lines().empty());

    testing::write_file(file, R"({"AUTH_SECRET":")" + stored_secret("s3cr3t-value") + R"("})");
    ::chmod(file.c_str(), 0644);
    EXPECT_TRUE(read_boot_secret_settings(file).empty());
    ASSERT_EQ(console.err_lines().size(), 1u);
    EXPECT_NE(console.err_lines()[0].find(file.string()), std::string::npos);
    EXPECT_NE(console.err_lines()[0].find("0600"), std::string::npos);

    ::chmod(file.c_str(), 0600);
    // The settings come back still encoded; decoding is left to insert_boot_secrets and
    // build_boot_payload.
    EXPECT_EQ(read_boot_secret_settings(file).at("AUTH_SECRET"), stored_secret("s3cr3t-value"));

    const fs::path link = home_.product() / "link.json";
    fs::create_symlink(file, link);
    // The link is refused although the file it points to was accepted just before.
    EXPECT_TRUE(read_boot_secret_settings(link).empty());

    // Rewriting keeps the mode 0600, so this read fails on the unquoted value, not on the
    // permissions.
    testing::write_file(file, "{\"AUTH_SECRET\": s3cr3t-value}");
    EXPECT_TRUE(read_boot_secret_settings(file).empty());
    for (const auto& line : console.lines()) EXPECT_EQ(line.text.find("s3cr3t"), std::string::npos) << line.text;
    for (const auto& message : log.messages()) EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
    // One line for each refusal: the open mode, the link and the broken JSON. The absent file and
    // the good read add none.
    EXPECT_EQ(console.err_lines().size(), 3u);
}

}  // namespace
}  // namespace tovrane::node
