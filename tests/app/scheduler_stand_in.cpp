// Stands in for the web application's server on 127.0.0.1:3416 where a test
// needs a separate process (the shutdown frees the port by ending whoever
// listens on it). Answers the scheduler stop with the status given and
// appends one line per request to the record file at once:
// "{method} {path} body={size} content-type={value or -}".
//
//   scheduler_stand_in STATUS DELAY_MS RECORD_FILE
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <httplib.h>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const int status = std::atoi(argv[1]);
    const auto delay = std::chrono::milliseconds(std::atoi(argv[2]));
    const std::string record = argv[3];

    httplib::Server server;
    server.Post("/api/scheduled-jobs/internal/scheduler",
                [&](const httplib::Request& req, httplib::Response& res) {
                    {
                        std::ofstream out(record, std::ios::app);
                        out << req.method << " " << req.path << " body=" << req.body.size() << " content-type="
                            << (req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "-")
                            << "\n";
                    }
                    std::this_thread::sleep_for(delay);
                    res.status = status;
                    res.set_content("{\"stopped\":true}", "application/json");
                });
    return server.listen("127.0.0.1", 3416) ? 0 : 1;
}
