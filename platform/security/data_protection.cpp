/*
 * Seals and opens byte strings with one key file per user. Sealing loads the key, or creates it on
 * first use, draws a fresh nonce and joins magic, nonce, ciphertext and tag into one string;
 * opening cuts that string at the same fixed offsets and never creates a key. The file must stay
 * in place: a newly made key cannot open blobs sealed under the old one.
 */
#include "platform/security/data_protection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/os_error.h"
#include "platform/files/files.h"
#include "platform/files/known_folders.h"
#include "platform/files/private_files.h"

namespace platform {
namespace {

constexpr std::string_view MAGIC = "TVP1";
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

base::Result<std::string> key_dir() {
    auto local = local_app_data_dir();
    // A relative folder is refused, as the key's place would then depend on the working folder.
    if (!local || local->empty() || (*local)[0] != '/') return base::err("the local data folder is unknown");
    return *local + "/tovrane";
}

// Three outcomes: an error, an empty optional when there is no key yet, or exactly 32 bytes.
base::Result<std::optional<std::string>> read_key(const std::string& path) {
    // The limit is one byte above the key size, so that a longer file is not taken for a valid key
    // by being cut to 32 bytes.
    auto key = read_owner_only_file(path, KEY_SIZE + 1);
    if (!key) return base::err("the data protection key is refused: " + key.error());
    if (*key && (*key)->size() != KEY_SIZE) return base::err("the data protection key is damaged");
    return *key;
}

// The key, made on first use: written in full to a private file beside it
// and moved into place only if no other process made one meanwhile.
base::Result<std::string> load_or_create_key() {
    auto dir = key_dir();
    if (!dir) return base::err(dir.error());
    if (auto st = platform::create_dir_all(*dir); !st) return base::err(st.error());
    if (auto st = ensure_private_dir(*dir); !st) return base::err(st.error());
    const std::string path = *dir + "/data-protection.key";
    auto existing = read_key(path);
    // An unreadable or damaged key is an error and is not replaced, since a new key would make the
    // existing blobs unreadable for good.
    if (!existing) return base::err(existing.error());
    if (*existing) return **existing;

    auto fresh = random_bytes(KEY_SIZE);
    if (!fresh) return fresh;
    auto suffix = random_bytes(8);
    if (!suffix) return suffix;
    std::string tmp = path + ".new-";
    // Each of the 8 random bytes gives one hex digit by its low four bits: 0xAB becomes 'b'.
    // Processes racing here thus write to different temporary names.
    for (unsigned char c : *suffix) tmp += "0123456789abcdef"[c % 16];
    bool created = false;
    if (auto st = platform::create_new_file(tmp, *fresh, created); !st) {
        // Removes only a file this call made, not one that already had the name.
        if (created) ::unlink(tmp.c_str());
        return base::err(st.error());
    }
    // The final name appears only with the complete key behind it, so a reader cannot meet a
    // half-written one.
    const auto moved = rename_no_replace(tmp, path);
    ::unlink(tmp.c_str());
    // EEXIST means another process won the race, which is handled below; other errors are final.
    if (!moved && moved.error().os_code != EEXIST) return base::err(moved.error());
    (void)sync_directory(*dir);
    // Only the winner may use its own key. The loser's was never stored, and data sealed with it
    // could not be opened again.
    if (moved) return *fresh;
    // Another process made the key first: use that one.
    auto theirs = read_key(path);
    if (!theirs) return base::err(theirs.error());
    if (!*theirs) return base::err("the data protection key vanished");
    return **theirs;
}

}  // namespace

base::Result<std::string> random_bytes(std::size_t size) {
    std::string out(size, '\0');
    if (RAND_bytes(bytes(out), static_cast<int>(size)) != 1) return base::err("the random generator failed");
    return out;
}

base::Result<std::string> protect_data(std::string_view plain) {
    auto key = load_or_create_key();
    if (!key) return key;
    // A new nonce for each call is essential: using one twice under the same key breaks GCM's
    // secrecy and its tag.
    auto nonce = random_bytes(NONCE_SIZE);
    if (!nonce) return nonce;
    Cipher ctx(EVP_CIPHER_CTX_new());
    std::string sealed(plain.size() + 16, '\0');
    std::string tag(TAG_SIZE, '\0');
    int n = 0;
    int tail = 0;
    // The order matters: cipher, nonce length, then key and nonce. The update without an output
    // buffer feeds the magic as authenticated but unencrypted data, and the tag exists only after
    // the final step.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(*nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(MAGIC), static_cast<int>(MAGIC.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes(sealed), &n, bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes(sealed) + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag.data()) != 1) {
        return base::err("the cipher failed");
    }
    sealed.resize(static_cast<std::size_t>(n + tail));
    // GCM does not pad, so 5 plain bytes give 4 + 12 + 5 + 16 = 37 bytes.
    return std::string(MAGIC) + *nonce + sealed + tag;
}

std::optional<std::string> unprotect_data(std::string_view blob) {
    // The shortest blob is 4 + 12 + 16 = 32 bytes, which holds an empty text. The check also keeps
    // the subtraction for `body` from wrapping below zero.
    if (blob.size() < MAGIC.size() + NONCE_SIZE + TAG_SIZE || !blob.starts_with(MAGIC)) return std::nullopt;
    auto dir = key_dir();
    if (!dir) return std::nullopt;
    auto key = read_key(*dir + "/data-protection.key");
    if (!key || !*key) return std::nullopt;
    const std::string_view nonce = blob.substr(MAGIC.size(), NONCE_SIZE);
    const std::string_view body = blob.substr(MAGIC.size() + NONCE_SIZE, blob.size() - MAGIC.size() - NONCE_SIZE - TAG_SIZE);
    std::string tag(blob.substr(blob.size() - TAG_SIZE));
    Cipher ctx(EVP_CIPHER_CTX_new());
    std::string plain(body.size() + 16, '\0');
    int n = 0;
    int tail = 0;
    // Mirrors the sealing steps, with the same magic as authenticated data. The expected tag is
    // set before the final step, which compares it; until that succeeds the decrypted bytes are
    // unverified, so a failure returns none of them.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(**key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(MAGIC), static_cast<int>(MAGIC.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(plain), &n, bytes(body), static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + n, &tail) != 1) {
        return std::nullopt;
    }
    plain.resize(static_cast<std::size_t>(n + tail));
    return plain;
}

}  // namespace platform
