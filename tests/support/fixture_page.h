// The page of the fixture web application tests/fixtures/page-services as
// a test sees it: the IPC calls it is asked to make and what it reports
// (its events and the calls' results), through files in its report folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/support/program_run.h"

namespace test_support {

inline const std::filesystem::path kPageServicesWebApp =
    std::filesystem::path(TOVRANE_SOURCE_DIR) / "tests" / "fixtures" / "page-services";

class FixturePage {
public:
    explicit FixturePage(std::filesystem::path reports) : reports_(std::move(reports)) {
        std::filesystem::create_directories(reports_);
    }

    const std::filesystem::path& reports() const { return reports_; }
    std::string env() const { return "TOVRANE_TEST_REPORT_DIR=" + reports_.string(); }

    // Asks the page to make these calls, in order.
    void calls(const base::json::Json& list) const {
        std::ofstream(reports_ / "control.tmp") << base::json::dump(list);
        std::filesystem::rename(reports_ / "control.tmp", reports_ / "control.json");
    }

    // One kind of report ("events", "results", "power"), oldest first.
    std::vector<base::json::Json> reported(const std::string& kind) const {
        std::vector<base::json::Json> out;
        for (const auto& line : lines_of(read_text(reports_ / (kind + ".jsonl")))) {
            if (auto v = base::json::parse(line)) out.push_back(*v);
        }
        return out;
    }

    // Waits until `kind` has at least `n` reports.
    std::vector<base::json::Json> wait_reported(const std::string& kind, std::size_t n,
                                                std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (reported(kind).size() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return reported(kind);
    }

private:
    std::filesystem::path reports_;
};

}  // namespace test_support
