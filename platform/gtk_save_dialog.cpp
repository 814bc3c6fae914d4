/*
 * Builds a save chooser with a suggested name and a single file type, then hands it to
 * showFileChooser, which owns it and reports the result.
 */
#include "platform/gtk_save_dialog.h"
#include "common/text.h"

#include <gtk/gtk.h>

#include "platform/gtk_file_chooser.h"

namespace karvona::platform {

void GtkSaveDialog::runSaveDialog(const std::string& suggestedName, const std::string& mimeType,
                                  std::function<void(std::optional<std::filesystem::path>)> completion) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(_("Export"), parent_, GTK_FILE_CHOOSER_ACTION_SAVE, _("_Export"), _("_Cancel"));
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggestedName.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_add_mime_type(filter, mimeType.c_str());
    // The type string doubles as the label the user sees for the filter.
    gtk_file_filter_set_name(filter, mimeType.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
    // The chooser keeps its own reference.
    g_object_unref(filter);
    showFileChooser(chooser, std::move(completion));
}

}  // namespace karvona::platform
