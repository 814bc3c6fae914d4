#pragma once

#include "workspace/folder_dialog.h"

typedef struct _GtkWindow GtkWindow;

namespace karvona::platform {

// The desktop's folder chooser (a native file chooser, through the portal
// where one runs).
class GtkFolderDialog : public FolderDialog {
public:
    // The dialog is transient for parent, which may change or be null.
    void setParent(GtkWindow* parent) { parent_ = parent; }
    void runFolderDialog(const std::string& title, const std::optional<std::filesystem::path>& startFolder,
                         std::function<void(std::optional<std::filesystem::path>)> completion) override;

private:
    GtkWindow* parent_ = nullptr;
};

}  // namespace karvona::platform
