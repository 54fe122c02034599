/*
 * Decodes base64 text and checks Ed25519 signatures over raw bytes through OpenSSL. The two steps
 * are separate: the verifier takes key and signature as binary, so text forms must be decoded
 * first.
 */
#include "platform/security/signature.h"

#include <openssl/evp.h>

#include <memory>

namespace platform {
namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

base::Result<std::string> decode_base64_strict(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return base::err("not base64 (its length is not a multiple of 4)");
    // At most two trailing '=' count as padding. In "A===" the third one falls to the loop below,
    // which rejects it.
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        // EVP_DecodeBlock by itself tolerates surrounding white space, so the alphabet is checked
        // beforehand.
        if (!is_base64_char(text[i])) return base::err("not base64 (it holds a character outside the alphabet)");
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return base::err("not base64");
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" decodes to 3 bytes, and taking off 2
    // leaves the single byte "A".
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

bool verify_ed25519(std::string_view public_key, std::string_view message, std::string_view signature) {
    // Wrong sizes answer false, just as a signature that does not match; callers cannot tell the
    // two apart.
    if (public_key.size() != ED25519_PUBLIC_KEY_BYTES || signature.size() != ED25519_SIGNATURE_BYTES) return false;
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a named
    // digest here.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // The whole message goes in with one call, as Ed25519 has no piecewise form here. Only 1 means
    // valid; 0 and negative values are both failures.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace platform
