// Process-wide slots of the server supervision.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/poison_mutex.h"
#include "platform/process.h"

namespace tovrane::node {

// The running Node.js server child, if any.
base::PoisonMutex<std::optional<platform::Child>>& NODE_PROCESS();

// Duration of the most recent successful database pre-flight, 0 until one
// succeeds.
extern std::atomic<std::uint64_t> LAST_DB_INIT_MS;

}  // namespace tovrane::node
