#pragma once
// The progress record of one library move, which "moveStatus" reads: the common job
// record (setTotal, add, finish, snapshot) with no fields of its own.

#include "jobs/JobProgress.h"

namespace morvane {

class MoveJob final : public JobProgress {};

}  // namespace morvane
