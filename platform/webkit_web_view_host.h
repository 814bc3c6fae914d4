#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "workspace/web_view.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GdkSurface GdkSurface;

namespace karvona::platform {

// The workspace web view on WebKitGTK. The script channel and the page's
// read access come from the web-process bridge in webExtensionsDirectory.
class WebKitWebViewHost : public WebView {
public:
    static constexpr int kWidth = 1140;
    static constexpr int kHeight = 820;

    // Once before GTK opens the display: a display that can have GL only in
    // software is opened without GL.
    static void prepareDisplay();
    // Once at start-up, before any window is shown: where the display's GL
    // is a software rasteriser, windows are drawn without it.
    static void prepareRendering();

    explicit WebKitWebViewHost(WebViewDelegate& delegate, const std::filesystem::path& webExtensionsDirectory);
    ~WebKitWebViewHost() override;
    WebKitWebViewHost(const WebKitWebViewHost&) = delete;
    WebKitWebViewHost& operator=(const WebKitWebViewHost&) = delete;

    // Subresources are limited to the folder of the loaded page; the callers
    // always grant exactly that folder.
    void loadFileURL(const std::string& fileURL, const std::string& readAccessFolderURL) override;
    void evaluateJavaScript(const std::string& script) override;
    void addFailureView(const std::string& text, std::function<void()> onReload) override;
    void removeFailureViews() override;
    bool isPageVisible() const override;

    // The widget to put in a window: the web view under its failure views.
    GtkWidget* widget() const { return overlay_; }
    WebKitWebView* webView() const { return view_; }
    // The label texts of the failure views shown, oldest first.
    std::vector<std::string> failureTexts() const;
    // Presses the reload button of one failure view, as a click would.
    void activateFailureReload(std::size_t index);

private:
    struct FailureView {
        GtkWidget* box;
        GtkWidget* label;
        GtkWidget* button;
    };

    struct Signals;
    void forgetSurface();

    WebViewDelegate& delegate_;
    WebKitWebContext* context_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // The window's surface, watched for being minimised.
    GdkSurface* surface_ = nullptr;
    bool pageVisible_ = false;
    std::vector<FailureView> failureViews_;
};

}  // namespace karvona::platform
