#include "platform/key_file_preference_store.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>

namespace karvona::platform {

std::filesystem::path KeyFilePreferenceStore::defaultPath() {
    return std::filesystem::path(g_get_user_config_dir()) / "karvona" / "preferences.ini";
}

KeyFilePreferenceStore::KeyFilePreferenceStore(std::filesystem::path path)
    : path_(std::move(path)), file_(g_key_file_new()) {
    GError* error = nullptr;
    if (!g_key_file_load_from_file(file_, path_.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
        // A missing file is the first run; an unreadable one is replaced by
        // the next write rather than stopping the program.
        if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            g_warning("Preferences %s could not be read: %s", path_.c_str(), error->message);
        g_clear_error(&error);
    }
}

KeyFilePreferenceStore::~KeyFilePreferenceStore() { g_key_file_free(file_); }

std::int64_t KeyFilePreferenceStore::integer(const std::string& key) const {
    GError* error = nullptr;
    const gint64 value = g_key_file_get_int64(file_, kGroup, key.c_str(), &error);
    if (error) {
        g_clear_error(&error);
        return 0;
    }
    return value;
}

std::optional<std::string> KeyFilePreferenceStore::string(const std::string& key) const {
    gchar* value = g_key_file_get_string(file_, kGroup, key.c_str(), nullptr);
    if (!value) return std::nullopt;
    std::string result(value);
    g_free(value);
    return result;
}

void KeyFilePreferenceStore::setInteger(const std::string& key, std::int64_t value) {
    g_key_file_set_int64(file_, kGroup, key.c_str(), value);
    save();
}

void KeyFilePreferenceStore::setString(const std::string& key, const std::string& value) {
    g_key_file_set_string(file_, kGroup, key.c_str(), value.c_str());
    save();
}

void KeyFilePreferenceStore::save() {
    const std::string folder = path_.parent_path().string();
    GError* error = nullptr;
    if (!folder.empty() && g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        g_warning("Preferences folder %s could not be created: %s", folder.c_str(), g_strerror(errno));
        return;
    }
    // g_key_file_save_to_file writes a temporary file and renames it over
    // the old one, so a crash never leaves half a file behind.
    if (!g_key_file_save_to_file(file_, path_.c_str(), &error)) {
        g_warning("Preferences %s could not be saved: %s", path_.c_str(), error->message);
        g_clear_error(&error);
        return;
    }
    // The file may hold a service key: for the user's eyes only.
    g_chmod(path_.c_str(), 0600);
}

}  // namespace karvona::platform
