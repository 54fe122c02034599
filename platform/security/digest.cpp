/*
 * Hashes a descriptor's content in chunks of 256 KiB, so memory use does not grow with the file,
 * and returns the digest as hex text.
 */
#include "platform/security/digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/os_error.h"

namespace platform {

base::Result<std::string> sha256_hex_of_fd(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return base::err("SHA-256 is unavailable");
    std::vector<unsigned char> buf(256 * 1024);
    off_t offset = 0;
    for (;;) {
        // pread needs a seekable descriptor, so a pipe gives an error. A short read is fine:
        // `offset` advances by what arrived, and only a read of 0 bytes ends the loop.
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::err(base::last_os_error());
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return base::err("SHA-256 failed");
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return base::err("SHA-256 failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 becomes "a7", so 32 digest bytes give 64 digits.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

}  // namespace platform
