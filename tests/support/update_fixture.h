// A real release server for the updater's tests: tests/tools/update_fixture.py
// over HTTPS with a certificate authority of its own (made per fixture), its
// misbehaviour set by a rules file, and its request log. Beside it, a
// throwaway Ed25519 key that signs fixture installers.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process/process.h"

namespace tovrane::testing {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, with no error. requests()
// leans on this: with no log on disk it returns an empty list.
inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing parent folders and replaces any earlier content. The chmod sets exactly `mode`,
// whatever the umask; the default leaves the file to its owner alone.
inline void spill(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the semicolon, so the text is in the file before the
    // mode changes or a caller renames it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

inline std::string base64(const std::string& raw) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // appends. A 32-byte key takes 4 * 11 + 1 = 45; the resize below drops the NUL and leaves 44.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

inline std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first, in lowercase: the byte 0xA7 becomes "a7", so the 32-byte digest gives
        // 64 characters.
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

// A throwaway signing key.
class SigningKey {
public:
    SigningKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        // EVP_PKEY_keygen allocates the key only when the pointer it is given is null, so key_ has
        // to start as nullptr.
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    // The destructor frees key_, so a copy would free the same key twice.
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::string public_key_base64() const {
        // An Ed25519 public key is 32 raw bytes; they are encoded as they are, without a PEM or
        // DER wrapper.
        std::string raw(32, '\0');
        size_t len = raw.size();
        EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &len);
        return base64(raw);
    }

    std::string sign_base64(const std::string& message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // The digest argument stays null because Ed25519 does its own hashing. It also signs in
        // one call, so the whole message goes to EVP_DigestSign at once. The signature is 64
        // bytes, 88 characters in base64.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        std::string sig(64, '\0');
        size_t len = sig.size();
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return base64(sig);
    }

    // The private key as PEM, for tools that sign with a key file.
    void write_pem(const fs::path& path) const {
        FILE* out = std::fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        // No cipher and no passphrase: the PEM is written unencrypted, so a tool can read it
        // without a prompt.
        EXPECT_EQ(PEM_write_PrivateKey(out, key_, nullptr, nullptr, 0, nullptr, nullptr), 1);
        std::fclose(out);
    }

    // The feed's signature of an installer named `name` holding `bytes`.
    std::string sign_installer(const std::string& name, const std::string& bytes) const {
        // Name and content are both signed, so a renamed installer no longer matches its
        // signature. For "a.run" the message is "tovrane-installer:a.run:" followed by 64 hex
        // digits.
        return sign_base64("tovrane-installer:" + name + ":" + sha256_hex(bytes));
    }

private:
    EVP_PKEY* key_ = nullptr;
};

class UpdateServer {
public:
    explicit UpdateServer(bool tls = true) {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/tovrane-update-fixture-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(root());
        spill(rules_path(), "{}");
        const std::string tools = std::string(TOVRANE_SOURCE_DIR) + "/tests/tools/";
        if (tls) {
            platform::Command make_pki(tools + "make-test-pki");
            make_pki.arg(dir_.string());
            // Waited for before the server starts, since the server is handed certificate and key
            // paths in the same folder.
            auto pki = platform::spawn(std::move(make_pki));
            EXPECT_TRUE(pki.ok() && pki->wait().ok());
        }
        platform::Command cmd("/usr/bin/env");
        cmd.args({"python3", tools + "update_fixture.py", "--root", root().string(), "--rules", rules_path().string(),
                  "--log", (dir_ / "requests.log").string(), "--port-file", (dir_ / "port").string()});
        if (tls) cmd.args({"--cert", (dir_ / "server.pem").string(), "--key", (dir_ / "server.key").string()});
        cmd.standard_input(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().text());
        if (child.ok()) child_ = std::make_unique<platform::Child>(std::move(*child));
        // The port is known only through the port file, so the constructor polls for it every 20
        // ms for up to 30 seconds. If it never appears, slurp gives "" and std::stoi throws.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(dir_ / "port") && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        port_ = std::stoi(slurp(dir_ / "port"));
        base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    // The server is killed and reaped before its folder is removed, so it cannot write there
    // during the removal. child_ is null when the spawn failed.
    ~UpdateServer() {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
        fs::remove_all(dir_);
    }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    const std::string& base() const { return base_; }
    int port() const { return port_; }
    fs::path ca_file() const { return dir_ / "ca.pem"; }
    fs::path other_ca_file() const { return dir_ / "other-ca.pem"; }
    fs::path root() const { return dir_ / "root"; }
    fs::path rules_path() const { return dir_ / "rules.json"; }

    // `name` may hold folders: "r2/a.run" lands in root()/r2, which spill creates.
    void put(const std::string& name, const std::string& bytes) { spill(root() / name, bytes, 0644); }
    void rules(const nlohmann::json& rules) {
        // Replaced in one step, so a request never reads half a file.
        spill(dir_ / "rules.tmp", rules.dump());
        fs::rename(dir_ / "rules.tmp", rules_path());
    }
    // Empties the log in place instead of deleting it, so a handle already open on it still refers
    // to the same file.
    void clear_log() { std::ofstream(dir_ / "requests.log", std::ios::trunc); }
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(slurp(dir_ / "requests.log"));
        std::string line;
        while (std::getline(in, line)) {
            // Each line is one JSON value; a malformed one makes parse throw.
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }

private:
    fs::path dir_;
    std::unique_ptr<platform::Child> child_;
    int port_ = 0;
    std::string base_;
};

// A fixture installer: a shell script that records its arguments in
// `marker` and ends with `exit_code` after printing `say` on standard error.
inline std::string installer_script(const fs::path& marker, int exit_code = 0, const std::string& say = "") {
    // Writes one argument per line, replacing an earlier run's record: started with /S, the marker
    // holds "/S\n". The path stands in single quotes, as `say` does below, so neither may contain
    // one.
    std::string s = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + "'\n";
    if (!say.empty()) s += "echo '" + say + "' >&2\n";
    s += "exit " + std::to_string(exit_code) + "\n";
    return s;
}

// A settings file naming the fixture for every base, its CA and `key`.
inline nlohmann::json fixture_settings(const UpdateServer& server, const std::string& public_key) {
    // One server plays every source; the path prefix, such as /r2 or /gh/download, tells them
    // apart. github_domain is the bare host of base(), without scheme or port.
    return {{"cn_download_base", server.base()},
            {"r2_base", server.base() + "/r2"},
            {"github_tags_api", server.base() + "/repos/o/release/tags"},
            {"github_download_base", server.base() + "/gh/download"},
            {"github_release_page_base", server.base() + "/gh/tag"},
            {"github_domain", "127.0.0.1"},
            {"ca_file", server.ca_file().string()},
            {"public_key", public_key}};
}

}  // namespace tovrane::testing
