#pragma once

// The command-line tool run inside the test's own process.
#include <sstream>
#include <string>
#include <vector>

#include "cli/CliCommands.h"
#include "flows/FleetEngine.h"

namespace clitest {

struct Result {
    int status;
    std::string out;
    std::string err;
};

// The tool's Run with the output caught, as no terminal.
inline Result RunCli(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    FleetStop stop;
    const int status = cli::Run(args, out, err, cli::Terminal{}, stop);
    return {status, out.str(), err.str()};
}

}  // namespace clitest
