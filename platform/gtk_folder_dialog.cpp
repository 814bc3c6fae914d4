#include "platform/gtk_folder_dialog.h"
#include "common/text.h"

#include <gtk/gtk.h>

#include "platform/gtk_file_chooser.h"

namespace karvona::platform {

void GtkFolderDialog::runFolderDialog(const std::string& title,
                                      std::function<void(std::optional<std::filesystem::path>)> completion) {
    showFileChooser(gtk_file_chooser_native_new(title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                _("_Export Here"), _("_Cancel")),
                    std::move(completion));
}

}  // namespace karvona::platform
