// The page callbacks a window was asked to run, read back from the scripts
// the headless backend keeps: each "__callback(handler,value)" in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace test_support {

struct PageCallback {
    std::uint32_t handler = 0;
    base::json::Json value;
};

inline std::vector<PageCallback> page_callbacks(const std::vector<std::string>& scripts) {
    constexpr std::string_view CALL = "__callback(";
    constexpr std::string_view NEXT = ");window.__TOVRANE__";
    std::vector<PageCallback> out;
    for (const auto& s : scripts) {
        for (auto at = s.find(CALL); at != std::string::npos; at = s.find(CALL, at + 1)) {
            const auto comma = s.find(',', at);
            // A value ends where the next call begins, or at the script's
            // last ");".
            auto end = s.find(NEXT, comma);
            if (end == std::string::npos) end = s.rfind(");");
            auto value = base::json::parse(s.substr(comma + 1, end - comma - 1));
            EXPECT_TRUE(value.ok()) << s;
            if (!value) continue;
            const auto handler = std::stoul(s.substr(at + CALL.size(), comma - at - CALL.size()));
            out.push_back({static_cast<std::uint32_t>(handler), std::move(*value)});
        }
    }
    return out;
}

// The values callback `handler` received.
inline std::vector<base::json::Json> callback_values(const std::vector<std::string>& scripts, std::uint32_t handler) {
    std::vector<base::json::Json> out;
    for (auto& c : page_callbacks(scripts)) {
        if (c.handler == handler) out.push_back(std::move(c.value));
    }
    return out;
}

}  // namespace test_support
