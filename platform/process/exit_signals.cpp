/*
 * Registers a GLib source per signal, each handed a raw pointer to its Watch, which in turn points
 * at the shared callback member.
 */
#include "platform/process/exit_signals.h"

#include <glib-unix.h>
#include <signal.h>

namespace platform {

struct ExitSignals::Watch {
    int signo;
    const std::function<void(int)>* on_signal;
    guint source = 0;
};

namespace {

gboolean on_unix_signal(gpointer data) {
    auto* watch = static_cast<ExitSignals::Watch*>(data);
    (*watch->on_signal)(watch->signo);
    // Keeps the source installed for the next delivery.
    return G_SOURCE_CONTINUE;
}

}  // namespace

ExitSignals::ExitSignals(std::function<void(int signo)> on_signal) : on_signal_(std::move(on_signal)) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        // Held on the heap so its address survives growth of the vector.
        auto watch = std::make_unique<Watch>(Watch{signo, &on_signal_});
        watch->source = g_unix_signal_add(signo, on_unix_signal, watch.get());
        watches_.push_back(std::move(watch));
    }
}

ExitSignals::~ExitSignals() {
    for (const auto& watch : watches_) g_source_remove(watch->source);
}

}  // namespace platform
