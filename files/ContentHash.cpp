/*
 * Feeds bytes into one heap-held XXH3 state; hex() digests it without changing it, so more updates
 * may follow.
 */
#include "files/ContentHash.h"

#include <xxhash.h>

#include <new>

namespace morvane {

void ContentHash::Free::operator()(XXH3_state_s* state) const { XXH3_freeState(state); }

ContentHash::ContentHash() : state_(XXH3_createState()) {
    if (!state_) throw std::bad_alloc();
    // A freshly created state is not ready for updates until it is reset.
    reset();
}

ContentHash::~ContentHash() = default;

void ContentHash::reset() { XXH3_128bits_reset(state_.get()); }

void ContentHash::update(const void* data, std::size_t size) {
    // Skips empty blocks, whose data pointer may be null.
    if (size > 0) XXH3_128bits_update(state_.get(), data, size);
}

std::string ContentHash::hex() const {
    // The canonical form is big-endian: the high half first, as xxhsum prints it.
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_.get()));
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * sizeof(canonical.digest));
    for (unsigned char byte : canonical.digest) {
        // High nibble first: byte 0xA7 appends 'a' (index 10), then '7'.
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

}  // namespace morvane
