#pragma once
// Moving the whole library folder to a new place: one rename when the new place is on the
// same file system, otherwise a copy into a hidden staging folder beside the new place
// (or straight into an empty folder already there, such as a drive's mount point) that
// keeps what the user made (contents, permission bits, modification times, symbolic and
// hard links, holes of sparse files), is checked, flushed to disk and only then given the
// new name. Before the old library goes to the Trash it must still hold exactly what was
// listed and copied (the same items, sizes and modification times); otherwise the move
// fails. A move that fails leaves the old library as it was and no copy behind. Runs on
// the calling thread (the bridge's work queue).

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
    // Runs before a copy to another file system begins (never for a rename), where the
    // new place is remembered so the next start can clear what a copy that dies leaves
    // (clearDeadMove). An exception fails the move before anything is copied.
    std::function<void()> beforeCopy;
    // Runs once the library is complete at its new place, before the old one leaves for
    // the Trash (after the rename on the same file system): where the new place is
    // remembered, so a crash from then on finds it. An exception fails the move and leaves
    // the library where it was.
    std::function<void()> whenInPlace;
};

// The staging folder of a move to `to`: "." + its name + ".moving" beside it.
std::string stagingFolderFor(const std::string& to);

// Clears what a copy to `to` that died (the host killed, the machine off) left behind: its
// staging folder. The copy itself at `to`, if it was complete and already renamed, and the
// library it came from are left alone. Runs on the calling thread.
void clearDeadMove(const std::string& to);

// Moves the library at `from` to `to` (a place where nothing is yet, or an empty folder of
// another file system, such as a drive's mount point, holding nothing but Finder litter;
// on the library's own file system nothing at `to` is ever replaced), adding the bytes it
// copies to job (its total is set once the library has been listed). Returns nothing on
// success, else the error text for the page. The job is not finished here: the caller
// first makes the new place the library, then finishes the job.
std::optional<std::string> moveLibrary(const std::string& from, const std::string& to, MoveJob& job,
                                       const MoveOptions& options = {});

}  // namespace morvane
