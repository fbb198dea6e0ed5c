#pragma once
// The program's few options, read before GApplication (whose own parsing would exit 1 on
// an unknown option) and before anything needs a display.

#include <string>
#include <vector>

namespace morvane {

struct CommandLine {
    enum class Action { run, version, help, error };
    Action action = Action::run;
    // What to print: the version or help text on standard output, or the error message
    // (with a hint at --help) on standard error.
    std::string text;
    // The process's exit code for every action but run: 0, or 2 for a usage error.
    int exitCode = 0;
};

// Reads the arguments after the program name. The program takes no arguments besides
// --version and --help (-h); anything else is a usage error.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// "morvane <version>" and the help text, each ending in a line break.
std::string versionText();
std::string helpText();

}  // namespace morvane
