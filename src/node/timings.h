// Every waiting time of the server supervision in one place. The defaults
// are the product's values; tests shrink them before they start anything.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace tovrane::node {

using std::chrono::milliseconds;

struct LoadingStatusRow {
    milliseconds delay;
    std::string_view text;
};

struct Timings {
    // Loading page texts, counted from the start of the status updater.
    std::array<LoadingStatusRow, 3> loading_status{{
        {milliseconds(4000), "Setting up Agent Runtime..."},
        {milliseconds(15000), "Almost ready..."},
        {milliseconds(60000), "This may take a few minutes on first run..."},
    }};

    // Start attempt.
    milliseconds readiness_pass{50};
    milliseconds http_deadline{60000};
    milliseconds database_deadline{600000};
    milliseconds ping_read_timeout{30000};
    milliseconds ping_write_timeout{2000};

    // Runtime lookup.
    milliseconds prefetch_wait{30000};
    // A version probe that does not end by then counts as failed.
    milliseconds probe_timeout{30000};

    // Runtime download.
    int download_attempts = 2;
    milliseconds download_retry_delay{1000};
    milliseconds download_body_deadline{900000};
    milliseconds download_connect_timeout{30000};
    milliseconds download_step_timeout{30000};

    // Port freeing.
    milliseconds port_first_sleep{50};
    milliseconds port_release_budget{1500};
    milliseconds port_min_probe_sleep{50};

    // Monitor and watchdog.
    milliseconds monitor_interval{1000};
    milliseconds watchdog_interval{30000};
    milliseconds restart_delay{5000};
    // How often the listener watch looks at the server port: a server that
    // stops listening is noticed well within half a second.
    milliseconds listener_watch_interval{100};
};

// The values in force for this process.
Timings& timings();

}  // namespace tovrane::node
