#pragma once

#include <filesystem>

#include "workspace/preference_store.h"

typedef struct _GKeyFile GKeyFile;

namespace karvona::platform {

// Preferences in a key file, written out in full (atomically) on every change.
class KeyFilePreferenceStore : public PreferenceStore {
public:
    static constexpr const char* kGroup = "Preferences";  // not translated: a key file's group

    // <XDG config home>/karvona/preferences.ini
    static std::filesystem::path defaultPath();

    explicit KeyFilePreferenceStore(std::filesystem::path path = defaultPath());
    ~KeyFilePreferenceStore() override;
    KeyFilePreferenceStore(const KeyFilePreferenceStore&) = delete;
    KeyFilePreferenceStore& operator=(const KeyFilePreferenceStore&) = delete;

    std::int64_t integer(const std::string& key) const override;
    void setInteger(const std::string& key, std::int64_t value) override;
    std::optional<std::string> string(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;

    const std::filesystem::path& path() const { return path_; }

private:
    void save();

    std::filesystem::path path_;
    GKeyFile* file_;
};

}  // namespace karvona::platform
