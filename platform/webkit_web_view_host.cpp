#include "platform/webkit_web_view_host.h"
#include "common/text.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>

#include "platform/bridge_protocol.h"
#include "platform/start_marks.h"

namespace karvona::platform {

namespace {

constexpr const char* kFailureCSS =
    ".karvona-failure { background-color: @window_bg_color; border-radius: 6px; padding: 12px; }";  // not translated

void installFailureStyle() {
    static bool installed = false;
    GdkDisplay* display = gdk_display_get_default();
    if (installed || !display) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kFailureCSS, -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    installed = true;
}

void sendReply(WebKitUserMessage* message, guint32 kind, const std::string& text) {
    webkit_user_message_send_reply(
        message, webkit_user_message_new(bridge::kScriptReplyName,
                                         g_variant_new(bridge::kScriptReplyFormat, kind, text.c_str())));
}

// One page message waiting for its reply. Should the reply be dropped
// unanswered, the page's promise is rejected rather than left pending.
struct PendingReply {
    explicit PendingReply(WebKitUserMessage* m) : message(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
    ~PendingReply() {
        if (!sent) sendReply(message, bridge::kReplyError, _("The request was not answered."));
        g_object_unref(message);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    WebKitUserMessage* message;
    bool sent = false;
};

// The settings the workspace changes from WebKit's defaults, by name; the
// names listed in KARVONA_WEBKIT_DEFAULTS (comma-separated, or "all") keep
// WebKit's, so that the desktop benchmark can measure what each one saves.
bool tuned(std::string_view name) {
    const char* kept = std::getenv("KARVONA_WEBKIT_DEFAULTS");
    if (!kept || !*kept) return true;
    std::stringstream list{std::string(kept)};
    std::string item;
    while (std::getline(list, item, ','))
        if (item == name || item == "all") return false;
    return true;
}

// Set before GTK opens the display when that display can only have GL in
// software.
bool softwareDisplay = false;

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Whether the display GTK is going to open is an X server without direct
// rendering (neither DRI3 nor DRI2: Xvfb, a display reached over the
// network), where GL can only be a software rasteriser in this process.
bool xDisplayWithoutDirectRendering() {
    const char* backend = std::getenv("GDK_BACKEND");
    const bool x11Only = backend && std::strcmp(backend, "x11") == 0;
    if ((backend && *backend && !x11Only) || (!x11Only && isSet("WAYLAND_DISPLAY")) || !isSet("DISPLAY")) return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    bool direct = true;
    if (!xcb_connection_has_error(connection)) {
        auto ask = [connection](const char* name) {
            return xcb_query_extension(connection, static_cast<uint16_t>(std::strlen(name)), name);
        };
        const xcb_query_extension_cookie_t cookies[] = {ask("DRI3"), ask("DRI2")};
        direct = false;
        for (const auto& cookie : cookies) {
            xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection, cookie, nullptr);
            direct = direct || (reply && reply->present);
            std::free(reply);
        }
    }
    xcb_disconnect(connection);
    return !direct;
}

// Whether the display's GL is a software rasteriser (a virtual display, a
// machine without a GPU driver), asked once of a context GTK makes.
bool glIsSoftware() {
    static const bool software = [] {
        if (softwareDisplay) return true;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return false;
        GdkGLContext* context = gdk_display_create_gl_context(display, nullptr);
        if (!context) return true;
        bool slow = true;
        if (gdk_gl_context_realize(context, nullptr)) {
            gdk_gl_context_make_current(context);
            const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
            slow = !renderer || std::strstr(renderer, "llvmpipe") || std::strstr(renderer, "softpipe") ||
                   std::strstr(renderer, "SWR") || std::strstr(renderer, "Software");  // not translated: compared
            gdk_gl_context_clear_current();
        }
        g_object_unref(context);
        return slow;
    }();
    return software;
}

}  // namespace

void WebKitWebViewHost::prepareDisplay() {
    // A renderer chosen by the user is theirs.
    if (!tuned("acceleration") || isSet("GSK_RENDERER") || !xDisplayWithoutDirectRendering()) return;
    softwareDisplay = true;
    // GTK would load the GL driver while it opens the display, to choose
    // the windows' visual: about 100 ms of the start and several MiB for a
    // rasteriser nothing here draws with.
    const char* debug = std::getenv("GDK_DEBUG");
    const std::string flags = isSet("GDK_DEBUG") ? std::string(debug) + ",gl-disable" : "gl-disable";
    g_setenv("GDK_DEBUG", flags.c_str(), TRUE);
    g_setenv("GSK_RENDERER", "cairo", FALSE);
}

void WebKitWebViewHost::prepareRendering() {
    if (!tuned("acceleration") || !glIsSoftware()) return;
    // GTK's GL renderer on a software rasteriser costs more CPU and about
    // 100 MiB more than cairo for a window that shows one page.
    g_setenv("GSK_RENDERER", "cairo", FALSE);
}

namespace {

// The page asks for sans-serif alone; the desktop's interface font (GTK's
// font setting) is what it stands for here.
void useDesktopFont(WebKitSettings* settings) {
    gchar* name = nullptr;
    if (GtkSettings* gtk = gtk_settings_get_default()) g_object_get(gtk, "gtk-font-name", &name, nullptr);
    if (!name) return;
    PangoFontDescription* description = pango_font_description_from_string(name);
    const char* family = pango_font_description_get_family(description);
    if (family && *family) webkit_settings_set_sans_serif_font_family(settings, family);
    pango_font_description_free(description);
    g_free(name);
}

// One local page that never browses: it keeps no caches of resources, no
// previous pages to go back to, and none of a browser's extras.
void configureForLocalPage(WebKitWebContext* context, WebKitSettings* settings) {
    if (tuned("cache-model")) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (tuned("page-cache")) webkit_settings_set_enable_page_cache(settings, FALSE);
    if (tuned("extras")) {
        webkit_settings_set_enable_webgl(settings, FALSE);
        webkit_settings_set_enable_webaudio(settings, FALSE);
        webkit_settings_set_enable_html5_database(settings, FALSE);
        webkit_settings_set_enable_html5_local_storage(settings, FALSE);
        webkit_settings_set_enable_mediasource(settings, FALSE);
        webkit_settings_set_enable_encrypted_media(settings, FALSE);
        webkit_settings_set_enable_media_capabilities(settings, FALSE);
        webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
        webkit_settings_set_enable_fullscreen(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    }
    if (tuned("fonts")) useDesktopFont(settings);
    // Smooth scrolling animates every wheel step over several frames.
    if (tuned("smooth-scrolling")) webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
    // Compositing pays on a GPU; through a software rasteriser it costs
    // several times what drawing the page directly does.
    if (tuned("acceleration") && glIsSoftware())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

bool isToplevelMinimised(GtkWidget* widget) {
    GtkNative* native = gtk_widget_get_native(widget);
    GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
    if (!surface || !GDK_IS_TOPLEVEL(surface)) return false;
    return (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
}

}  // namespace

struct WebKitWebViewHost::Signals {
    static void visibilityMayHaveChanged(WebKitWebViewHost* self) {
        const bool visible = self->isPageVisible();
        if (visible == self->pageVisible_) return;
        self->pageVisible_ = visible;
        self->delegate_.pageVisibilityChanged(visible);
    }

    static void surfaceStateChanged(GObject*, GParamSpec*, gpointer data) {
        visibilityMayHaveChanged(static_cast<WebKitWebViewHost*>(data));
    }

    static void mapped(GtkWidget* widget, gpointer data) {
        startMark("view-mapped");
        auto* self = static_cast<WebKitWebViewHost*>(data);
        GtkNative* native = gtk_widget_get_native(widget);
        GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
        if (surface != self->surface_) {
            self->forgetSurface();
            self->surface_ = surface;
            if (surface) {
                // The window may drop its surface before this view goes.
                g_object_add_weak_pointer(G_OBJECT(surface), reinterpret_cast<gpointer*>(&self->surface_));
                g_signal_connect(surface, "notify::state", G_CALLBACK(surfaceStateChanged), self);
            }
        }
        visibilityMayHaveChanged(self);
    }

    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
        static constexpr const char* kSteps[] = {"page-load-started", "page-load-redirected", "page-load-committed",
                                                 "page-load-finished"};
        if (event >= 0 && event < G_N_ELEMENTS(kSteps)) startMark(kSteps[event]);
    }

    static void unmapped(GtkWidget*, gpointer data) { visibilityMayHaveChanged(static_cast<WebKitWebViewHost*>(data)); }

    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* self = static_cast<WebKitWebViewHost*>(data);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (self->delegate_.decidePolicyForNavigation(uri ? uri : ""))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer data) {
        auto* self = static_cast<WebKitWebViewHost*>(data);
        // WebKit drops a navigation to content it cannot show (a generated
        // file, say) this way; nothing failed.
        if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            return TRUE;
        const std::string text = error ? error->message : "";
        if (event == WEBKIT_LOAD_COMMITTED)
            self->delegate_.didFailNavigation(text);
        else
            self->delegate_.didFailProvisionalNavigation(text);
        return TRUE;  // keeps the current page instead of WebKit's error page
    }

    static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        static_cast<WebKitWebViewHost*>(data)->delegate_.webContentProcessDidTerminate();
    }

    static gboolean userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
        if (g_strcmp0(webkit_user_message_get_name(message), bridge::kScriptMessage) != 0) return FALSE;
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(bridge::kScriptMessageFormat)))
            return FALSE;
        const char* json = nullptr;
        gboolean isMainFrame = FALSE;
        const char* frameURI = nullptr;
        g_variant_get(parameters, "(&sb&s)", &json, &isMainFrame, &frameURI);

        auto pending = std::make_shared<PendingReply>(message);
        ScriptMessage script;
        auto body = scriptMessageBody(json);
        if (auto* refusal = std::get_if<ScriptError>(&body)) {
            pending->sent = true;
            sendReply(message, bridge::kReplyError, refusal->message);
            return TRUE;
        }
        script.body = std::move(std::get<Json>(body));
        // Only the benchmark's timeline names requests; every other run skips it.
        std::string step;
        if (startMarksEnabled()) {
            step = "request ";
            if (script.body.is_object() && script.body.contains("type") && script.body["type"].is_string())
                step += script.body["type"].get<std::string>();
            startMark(step);
        }
        script.isMainFrame = isMainFrame;
        script.frameURL = frameURI;

        ScriptReply reply = [pending, step](std::optional<ReplyValue> value, std::optional<ScriptError> error) {
            if (pending->sent) return;
            pending->sent = true;
            if (!step.empty()) startMark("reply" + step.substr(std::string_view("request").size()));
            guint32 kind = bridge::kReplyUndefined;
            std::string text;
            if (error && !error->code.empty()) {
                kind = bridge::kReplyCodedError;
                text = Json{{"message", error->message}, {"code", error->code}}.dump(-1, ' ', false,
                                                                                     Json::error_handler_t::replace);
            } else if (error) {
                kind = bridge::kReplyError;
                text = error->message;
            } else if (value) {
                kind = bridge::kReplyValue;
                text = value->text();
            }
            sendReply(pending->message, kind, text);
        };
        static_cast<WebKitWebViewHost*>(data)->delegate_.didReceiveScriptMessage(std::move(script), std::move(reply));
        return TRUE;
    }

    static void initializeExtensions(WebKitWebContext* context, gpointer data) {
        const auto* folder = static_cast<const std::string*>(data);
        webkit_web_context_set_web_process_extensions_directory(context, folder->c_str());
        webkit_web_context_set_web_process_extensions_initialization_user_data(
            context,
            g_variant_new(bridge::kInitializationFormat, _(bridge::kUnreadableReplyText), _(bridge::kPageClosingText)));
    }
};

WebKitWebViewHost::WebKitWebViewHost(WebViewDelegate& delegate, const std::filesystem::path& webExtensionsDirectory)
    : delegate_(delegate) {
    startMark("web-view-making");
    context_ = webkit_web_context_new();
    startMark("web-context-made");
    // The content process runs in a sandbox that shows only system folders;
    // the bridge of a staged or relocated tree has to be let in explicitly.
    std::error_code ignored;
    if (std::filesystem::is_directory(webExtensionsDirectory, ignored))
        webkit_web_context_add_path_to_sandbox(context_, webExtensionsDirectory.c_str(), TRUE);
    g_signal_connect_data(
        context_, "initialize-web-process-extensions", G_CALLBACK(Signals::initializeExtensions),
        new std::string(webExtensionsDirectory.string()),
        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    startMark("web-view-object-made");
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    // The page's scripts are ES modules, which load with CORS rules that a
    // file: page (of origin null) passes only with this; the web process
    // bridge still refuses every file outside the page's own folder.
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
    configureForLocalPage(context_, settings);
    // For benchmarks and debugging: the page's console on standard output.
    if (const char* console = std::getenv("KARVONA_PAGE_CONSOLE"); console && *console)
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
    // WebKit keeps a hidden text view among the view's children to look up
    // key bindings. GTK's focus chain finds it: Tab from the header's menu
    // (or before the page has loaded) put the keyboard there, where every
    // key was lost until a click.
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(view_)); child;
         child = gtk_widget_get_next_sibling(child))
        if (GTK_IS_TEXT_VIEW(child)) gtk_widget_set_focusable(child, FALSE);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(Signals::loadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::webProcessTerminated), this);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(Signals::userMessage), this);
    g_signal_connect(view_, "map", G_CALLBACK(Signals::mapped), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::loadChanged), this);
    g_signal_connect(view_, "unmap", G_CALLBACK(Signals::unmapped), this);

    overlay_ = gtk_overlay_new();
    g_object_ref_sink(overlay_);
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), GTK_WIDGET(view_));
}

WebKitWebViewHost::~WebKitWebViewHost() {
    g_signal_handlers_disconnect_by_data(view_, this);
    forgetSurface();
    removeFailureViews();
    // The window may still hold the widgets; they just stop reporting here.
    g_object_unref(overlay_);
    g_object_unref(context_);
}

void WebKitWebViewHost::loadFileURL(const std::string& fileURL, const std::string&) {
    startMark("page-load");
    webkit_web_view_load_uri(view_, fileURL.c_str());
}

void WebKitWebViewHost::evaluateJavaScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WebKitWebViewHost::addFailureView(const std::string& text, std::function<void()> onReload) {
    installFailureStyle();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_add_css_class(box, "karvona-failure");
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_margin_start(box, 30);
    gtk_widget_set_margin_top(box, 40);

    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 90);
    gtk_widget_set_size_request(label, 800, -1);
    gtk_box_append(GTK_BOX(box), label);

    GtkWidget* button = gtk_button_new_with_label(_("Reload workspace"));
    gtk_widget_set_halign(button, GTK_ALIGN_START);
    gtk_widget_set_size_request(button, 170, 32);
    gtk_box_append(GTK_BOX(box), button);
    // The action may remove this very button, so it runs from a copy.
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
            auto action = *static_cast<std::function<void()>*>(data);
            if (action) action();
        }),
        new std::function<void()>(std::move(onReload)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));

    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), box);
    failureViews_.push_back({box, label, button});
}

void WebKitWebViewHost::removeFailureViews() {
    for (const auto& view : failureViews_) gtk_overlay_remove_overlay(GTK_OVERLAY(overlay_), view.box);
    failureViews_.clear();
}

void WebKitWebViewHost::forgetSurface() {
    if (!surface_) return;
    g_signal_handlers_disconnect_by_data(surface_, this);
    g_object_remove_weak_pointer(G_OBJECT(surface_), reinterpret_cast<gpointer*>(&surface_));
    surface_ = nullptr;
}

bool WebKitWebViewHost::isPageVisible() const {
    return gtk_widget_get_mapped(GTK_WIDGET(view_)) && !isToplevelMinimised(GTK_WIDGET(view_));
}

std::vector<std::string> WebKitWebViewHost::failureTexts() const {
    std::vector<std::string> texts;
    for (const auto& view : failureViews_) texts.emplace_back(gtk_label_get_text(GTK_LABEL(view.label)));
    return texts;
}

void WebKitWebViewHost::activateFailureReload(std::size_t index) {
    if (index < failureViews_.size()) g_signal_emit_by_name(failureViews_[index].button, "clicked");
}

}  // namespace karvona::platform
