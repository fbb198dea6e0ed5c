#pragma once
// Moving the whole library folder to a new place: one rename when the new place is on the
// same file system, otherwise a copy into a hidden staging folder beside the new place
// that keeps what the user made (contents, permission bits, modification times, symbolic
// links), is checked, flushed to disk and only then given the new name, after which the
// old library goes to the Trash. A move that fails leaves the old library as it was and
// no staging folder behind. Runs on the calling thread (the bridge's work queue).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "jobs/MoveJob.h"
#include "platform/Trash.h"

namespace morvane {

struct MoveOptions {
    // Where the old library goes after a copy; without one it stays where it was.
    Trash* trash = nullptr;
    // Files are streamed in blocks of this size, with progress after each.
    std::size_t blockSize = 8 << 20;
    // Runs after the library has been listed and before anything is copied.
    std::function<void()> afterListing;
};

// The staging folder of a move to `to`: "." + its name + ".moving" beside it.
std::string stagingFolderFor(const std::string& to);

// Moves the library at `from` to `to` (a place where nothing is yet), adding the bytes it
// copies to job (its total is set once the library has been listed). Returns nothing on
// success, else the error text for the page. The job is not finished here: the caller
// first makes the new place the library, then finishes the job.
std::optional<std::string> moveLibrary(const std::string& from, const std::string& to, MoveJob& job,
                                       const MoveOptions& options = {});

}  // namespace morvane
