#pragma once

#include <filesystem>
#include <functional>
#include <optional>

typedef struct _GtkFileChooserNative GtkFileChooserNative;

namespace karvona::platform {

// Shows the chooser (taking it over) and calls completion once with the
// chosen path, or nothing when it was dismissed or chose no local file.
void showFileChooser(GtkFileChooserNative* chooser,
                     std::function<void(std::optional<std::filesystem::path>)> completion);

}  // namespace karvona::platform
