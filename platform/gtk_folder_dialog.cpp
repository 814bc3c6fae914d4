#include "platform/gtk_folder_dialog.h"
#include "common/text.h"

#include <gtk/gtk.h>

#include "platform/gtk_file_chooser.h"

namespace karvona::platform {

void GtkFolderDialog::runFolderDialog(const std::string& title, const std::optional<std::filesystem::path>& startFolder,
                                      std::function<void(std::optional<std::filesystem::path>)> completion) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, _("_Export Here"), _("_Cancel"));
    // A chooser told nothing opens on Recent, which holds no folders.
    std::filesystem::path start;
    if (startFolder) {
        start = *startFolder;
    } else if (const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC)) {
        start = music;
    } else {
        // Without a user-dirs.dirs, where the music folder usually is.
        start = std::filesystem::path(g_get_home_dir()) / "Music";  // not translated: the folder on disk
    }
    std::error_code ignored;
    if (start.empty() || !std::filesystem::is_directory(start, ignored)) start = g_get_home_dir();
    GFile* folder = g_file_new_for_path(start.c_str());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr);
    g_object_unref(folder);
    showFileChooser(chooser, std::move(completion));
}

}  // namespace karvona::platform
