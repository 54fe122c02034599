// Services the start-up calls that belong to parts of the program not built
// yet. Each one says in a log record that it is missing and does nothing
// else; the ones whose failure the start-up reports return an error. Each
// is replaced by the real service when its part lands.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fw/app.h"

namespace tovrane {

// A framework plugin that is registered in its place but not built yet.
class PendingPlugin : public fw::Plugin {
public:
    explicit PendingPlugin(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    base::Status setup(const fw::AppHandlePtr& app) override;

private:
    std::string name_;
};

void run_registry_prewarm(const fw::AppHandlePtr& app);

}  // namespace tovrane
