#include "src/node/slots.h"

namespace tovrane::node {

base::PoisonMutex<std::optional<platform::Child>>& NODE_PROCESS() {
    // Never destroyed: the panic hook may reach it while the process exits.
    static auto* slot = new base::PoisonMutex<std::optional<platform::Child>>();
    return *slot;
}

std::atomic<std::uint64_t> LAST_DB_INIT_MS{0};

}  // namespace tovrane::node
