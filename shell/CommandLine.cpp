/*
 * Turns the arguments into a CommandLine value that holds the action, the text to print and the
 * exit code, without printing or exiting itself. The caller acts on the result, so parsing needs
 * no display and has no side effects.
 */
#include "shell/CommandLine.h"

namespace morvane {

std::string versionText() {
    // Starting from a std::string makes each + join text; two plain character pointers can't be
    // added.
    return std::string("morvane ") + MORVANE_VERSION + "\n";
}

std::string helpText() {
    // Adjacent literals form one string, so each line needs its own line break, and the columns
    // are aligned by hand with spaces.
    return "Usage: morvane [--help | --version]\n"
           "\n"
           "Morvane keeps a coach's or a club's match videos in one library folder and shows\n"
           "the library's page in a window: games, playlists, video import, reports, the\n"
           "media tools ffmpeg and ffprobe, and a remote control for a phone on the local\n"
           "network.\n"
           "\n"
           "Editions:\n"
           "  club   app/index.html lies beside the morvane executable (a club drive): that\n"
           "         folder is the library. Several drives may run side by side.\n"
           "  coach  the page comes with the installation (share/morvane/app); the library\n"
           "         is a folder of its own, and a second start brings the running window\n"
           "         to the front.\n"
           "\n"
           "Options:\n"
           "  -h, --help     show this help and exit\n"
           "      --version  show the version and exit\n"
           "\n"
           "Environment:\n"
           "  MORVANE_HOME     the \"coach\" library folder (otherwise the library chosen\n"
           "                   last time, else Morvane in the videos folder); while it is\n"
           "                   set, a library chosen in the page is not remembered\n"
           "  XDG_CONFIG_HOME  holds morvane/settings.ini (default ~/.config)\n"
           "\n"
           "For automated runs: PELLIX_TEST_JS (a script run in the page after each load),\n"
           "PELLIX_TEST_FULLSCREEN=1, PELLIX_TEST_EXIT=1 and MORVANE_TEST_LIBRARY (the folder\n"
           "\"Choose library...\" takes without asking). The result is one line on standard\n"
           "output.\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    // The default value has the action run, with no text and exit code 0.
    if (arguments.empty()) return {};
    // The first argument decides: --help and --version print and exit whatever follows.
    const std::string& argument = arguments.front();
    if (argument == "--help" || argument == "-h") return {CommandLine::Action::help, helpText(), 0};
    if (argument == "--version") return {CommandLine::Action::version, versionText(), 0};
    // A lone "-" is too short to be an option: "-x" gives "unknown option '-x'", while "-", "" and
    // "film.mp4" each give "unexpected argument". The size test comes first, so an empty argument
    // is never indexed.
    const bool option = argument.size() > 1 && argument[0] == '-';
    std::string message = option ? "morvane: unknown option '" + argument + "'\n"
                                 : "morvane: unexpected argument '" + argument + "'\n";
    // The exit code 2 sets a usage error apart from the 0 of help and version.
    return {CommandLine::Action::error, message + "Try 'morvane --help' for more information.\n", 2};
}

}  // namespace morvane
