// The keeper program of kill-on-close jobs: started by Job::create with the
// job's control pipe as its standard input.
#include "platform/process/process_keeper.h"

int main() { platform::run_job_keeper(); }
