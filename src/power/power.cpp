#include "src/power/power.h"

namespace tovrane {

std::atomic<bool> PREVENT_SLEEP_ACTIVE{false};

}  // namespace tovrane
