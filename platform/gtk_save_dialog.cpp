#include "platform/gtk_save_dialog.h"

#include <gtk/gtk.h>

#include <memory>

namespace karvona::platform {
namespace {

struct PendingDialog {
    GtkFileChooserNative* chooser;
    std::function<void(std::optional<std::filesystem::path>)> completion;
};

void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
            if (char* path = g_file_get_path(file)) {
                chosen = std::filesystem::path(path);
                g_free(path);
            }
            g_object_unref(file);
        }
    }
    gtk_native_dialog_destroy(dialog);
    g_object_unref(pending->chooser);
    auto completion = std::move(pending->completion);
    completion(std::move(chosen));
}

}  // namespace

void GtkSaveDialog::runSaveDialog(const std::string& suggestedName, const std::string& mimeType,
                                  std::function<void(std::optional<std::filesystem::path>)> completion) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Export", parent_, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                                "_Export", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggestedName.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_add_mime_type(filter, mimeType.c_str());
    gtk_file_filter_set_name(filter, mimeType.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
    g_object_unref(filter);

    auto* pending = new PendingDialog{chooser, std::move(completion)};
    g_signal_connect(chooser, "response", G_CALLBACK(onResponse), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace karvona::platform
