/*
 * Shows a native chooser and turns its answer into an optional path, carried by a heap record that
 * the response signal hands to onResponse.
 */
#include "platform/gtk_file_chooser.h"

#include <gtk/gtk.h>

#include <memory>

namespace karvona::platform {
namespace {

struct PendingChooser {
    GtkFileChooserNative* chooser;
    std::function<void(std::optional<std::filesystem::path>)> completion;
};

void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
    // Takes the record back from the signal, so it is freed when the handler ends.
    std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
            // A file without a local path gives null here, which leaves chosen empty as a cancel
            // does.
            if (char* path = g_file_get_path(file)) {
                chosen = std::filesystem::path(path);
                g_free(path);
            }
            g_object_unref(file);
        }
    }
    // The dialog goes before the completion runs, so the callback may open another chooser.
    gtk_native_dialog_destroy(dialog);
    g_object_unref(pending->chooser);
    auto completion = std::move(pending->completion);
    completion(std::move(chosen));
}

}  // namespace

void showFileChooser(GtkFileChooserNative* chooser,
                     std::function<void(std::optional<std::filesystem::path>)> completion) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto* pending = new PendingChooser{chooser, std::move(completion)};
    g_signal_connect(chooser, "response", G_CALLBACK(onResponse), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace karvona::platform
