// Stands in for a node executable of any version: "--version" prints
// FAKE_NODE_VERSION; "-e ..." exits with FAKE_NODE_EVAL_EXIT (0 when unset).
// With FAKE_NODE_RUNS set, every run appends its first argument as a line
// to that file.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (const char* runs = std::getenv("FAKE_NODE_RUNS"); runs && argc >= 2) {
        if (std::FILE* f = std::fopen(runs, "a")) {
            std::fprintf(f, "%s\n", argv[1]);
            std::fclose(f);
        }
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        const char* version = std::getenv("FAKE_NODE_VERSION");
        std::printf("%s\n", version ? version : "");
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "-e") == 0) {
        const char* code = std::getenv("FAKE_NODE_EVAL_EXIT");
        return code ? std::atoi(code) : 0;
    }
    return 2;
}
