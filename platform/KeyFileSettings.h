#pragma once
// Settings kept in a GLib key file, by default $XDG_CONFIG_HOME/morvane/settings.ini.
//
// Every read loads the file afresh and every change rewrites it atomically (a temporary
// file renamed over it), so a crash leaves the old file or the new one and two copies of
// Morvane never keep stale values of each other's changes for long. A file that cannot be
// parsed is never silently replaced: before the first change it is copied beside itself
// as settings.ini.broken (or .broken-2, -3, ...) and the copy is named in the log.

#include <optional>
#include <string>

#include "platform/Settings.h"

namespace morvane {

class KeyFileSettings final : public Settings {
public:
    explicit KeyFileSettings(std::string file);

    // $XDG_CONFIG_HOME/morvane/settings.ini (~/.config when XDG_CONFIG_HOME is unset).
    static std::string defaultFile();

    const std::string& file() const { return file_; }

    std::optional<std::string> string(const std::string& group, const std::string& key) const override;
    std::optional<int> integer(const std::string& group, const std::string& key) const override;
    void setString(const std::string& group, const std::string& key, const std::string& value) override;
    void setInteger(const std::string& group, const std::string& key, int value) override;

private:
    template <typename Change>
    void change(Change apply);

    std::string file_;
};

}  // namespace morvane
