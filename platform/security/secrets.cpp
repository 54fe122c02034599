/*
 * Fills buffers with kernel randomness and compares secrets without revealing by timing where they
 * differ.
 */
#include "platform/security/secrets.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>

#include "base/os_error.h"

namespace platform {

base::Status fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver fewer bytes than asked or be interrupted, so the loop continues at
        // `done`. After an error the buffer may be partly filled and must not be used.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::err(base::last_os_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform
