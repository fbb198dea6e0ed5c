#pragma once
// XXH3-128 of a file's contents (libxxhash), as the import records it: 32 lower-case hex
// digits, the high 64 bits first, as `xxhsum -H2` prints it.

#include <cstddef>
#include <memory>
#include <string>

struct XXH3_state_s;

namespace morvane {

class ContentHash {
public:
    ContentHash();
    ~ContentHash();
    ContentHash(const ContentHash&) = delete;
    ContentHash& operator=(const ContentHash&) = delete;

    // Starts over, as if nothing had been added.
    void reset();
    void update(const void* data, std::size_t size);
    // The hash of everything added since the start, as hex.
    std::string hex() const;

private:
    struct Free {
        void operator()(XXH3_state_s* state) const;
    };
    std::unique_ptr<XXH3_state_s, Free> state_;
};

}  // namespace morvane
