// Entry of tovrane-meeting-media, the console program that records and
// archives meeting audio for the desktop program.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/panic.h"
#include "platform/process/process_info.h"
#include "tovrane-meeting-media/command_line.h"

int main(int argc, char** argv) {
    platform::set_process_args(argc, argv);
    platform::prepare_process();
    int code = 1;
    try {
        const auto& all = platform::process_args();
        const std::vector<std::string> args(all.empty() ? all.end() : all.begin() + 1, all.end());
        code = media::run_media_command_line(args);
    } catch (...) {
        base::report_caught(std::current_exception());
        code = 101;
    }
    std::fflush(nullptr);
    platform::exit_process(code);
}
