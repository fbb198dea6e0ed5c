#pragma once
// Calling the bridge from unit tests: a request carried out directly on the calling thread,
// as the work queue would, and replies written as one comparable line.

#include <exception>
#include <string>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "platform/Value.h"

namespace morvane::test {

// "value <json>" or "error <text>": one string, so a mismatch shows both sides in full.
inline std::string describe(const Reply& reply) {
    return reply.isError() ? "error " + *reply.error : "value " + reply.value.dump();
}

// What the page would receive for request, carried out by handle() on this thread.
inline Reply handleNow(FSBridge& bridge, const Value& request) {
    try {
        return Reply::success(bridge.handle(request.at("op").get<std::string>(), request));
    } catch (...) {
        return Reply::failure(currentErrorText());
    }
}

}  // namespace morvane::test
