#pragma once

#include "workspace/save_dialog.h"

typedef struct _GtkWindow GtkWindow;

namespace karvona::platform {

// The desktop's save dialog (a native file chooser, through the portal where
// one runs), one file type.
class GtkSaveDialog : public SaveDialog {
public:
    // The dialog is transient for parent, which may change or be null.
    void setParent(GtkWindow* parent) { parent_ = parent; }
    void runSaveDialog(const std::string& suggestedName, const std::string& mimeType,
                       std::function<void(std::optional<std::filesystem::path>)> completion) override;

private:
    GtkWindow* parent_ = nullptr;
};

}  // namespace karvona::platform
