#pragma once
// A mount made by a test, undone (lazily) when it goes out of scope: a fresh tmpfs (another
// drive) or a bind mount (a second view of a folder). Only a user who may mount gets one;
// otherwise mounted() is false and why() says what stopped it, for the test's skip message.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace morvane::test {

class Mount {
public:
    // A tmpfs at target (created when missing).
    static Mount tmpfs(const std::filesystem::path& target) { return Mount("tmpfs", target, "tmpfs", 0); }
    // source seen again at target (created when missing).
    static Mount bind(const std::filesystem::path& source, const std::filesystem::path& target) {
        return Mount(source.string(), target, nullptr, MS_BIND);
    }

    Mount(Mount&& other) noexcept : target_(std::move(other.target_)), why_(std::move(other.why_)) {
        mounted_ = other.mounted_;
        other.mounted_ = false;
    }
    Mount& operator=(Mount&&) = delete;
    Mount(const Mount&) = delete;
    ~Mount() {
        if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    Mount(const std::string& source, const std::filesystem::path& target, const char* type, unsigned long flags)
        : target_(target.string()) {
        std::error_code ec;
        std::filesystem::create_directories(target, ec);
        mounted_ = ::mount(source.c_str(), target_.c_str(), type, flags, nullptr) == 0;
        if (!mounted_) why_ = "this user may not mount here: " + std::string(std::strerror(errno));
    }

    std::string target_;
    std::string why_;
    bool mounted_ = false;
};

}  // namespace morvane::test
