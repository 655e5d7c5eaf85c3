// kivo-sim's command line: its options and help, and the device and run they ask for.
#pragma once

#include "SimDevice.h"

#include <string>
#include <variant>
#include <vector>

// What kivo-sim is asked to run.
struct TSimRun {
    TSimOptions Device;
    std::string LinkPath;   // --link: the port also reachable as this symbolic link; "" for none
    std::string OutputPath; // --output: each session's image written here; "" for none
    bool Once = false;      // --once: exit when the first session ends
};

// What to print instead of running (--help, --version, a usage error), and the exit status.
struct TSimExit {
    int Status = 0;  // 0 for help and version, 2 for every usage error
    std::string Out; // for standard output
    std::string Err; // for standard error
};

constexpr int SimUsageStatus = 2;

// Reads kivo-sim's arguments (the program's name left out): the run they ask for, or what to
// print and the status to exit with.
std::variant<TSimRun, TSimExit> ParseSimCommandLine(const std::vector<std::string>& args);
