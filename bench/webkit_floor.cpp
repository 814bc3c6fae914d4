// A bare WebKitGTK window of the workspace's size, the floor the app's window
// is measured against in the same run:
//
//   webkit_floor canvas   its page redraws a 16-bar canvas ten times a second,
//                         as a level meter fed ten readings a second would
//   webkit_floor empty    its page is empty
//
// Prints "ready <milliseconds since the epoch>" once the page's first frame
// is drawn, then runs until it is ended.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kWidth = 1140;
constexpr int kHeight = 820;

constexpr const char* kReadyScript =
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.bench.postMessage(String(Date.now()))));";

constexpr const char* kEmptyPage = "<!doctype html><html><head><meta charset='utf-8'></head><body></body></html>";

constexpr const char* kCanvasPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>body { margin: 0; } canvas { margin: 20px; }</style></head>
<body><canvas id="c" width="220" height="44"></canvas>
<script>
const ctx = document.getElementById('c').getContext('2d');
let phase = 0;
setInterval(() => {
  phase += 1;
  ctx.clearRect(0, 0, 220, 44);
  ctx.fillStyle = '#4a7fdc';
  for (let i = 0; i < 16; i++) {
    const h = 4 + 40 * Math.abs(Math.sin(phase / 7 + i / 3));
    ctx.fillRect(i * 13 + 1, 44 - h, 11, h);
  }
}, 100);
</script></body></html>)HTML";

void onReady(WebKitUserContentManager*, JSCValue* value, gpointer) {
    char* text = jsc_value_to_string(value);
    std::printf("ready %s\n", text);
    std::fflush(stdout);
    g_free(text);
}

void activate(GtkApplication* application, gpointer data) {
    const bool canvas = std::strcmp(static_cast<const char*>(data), "canvas") == 0;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bench", nullptr);
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(onReady), nullptr);
    WebKitUserScript* ready = webkit_user_script_new(kReadyScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, ready);
    webkit_user_script_unref(ready);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    // KARVONA_FLOOR_ACCELERATION=never draws without the compositor's GL, to
    // compare with the platform's own choice.
    if (const char* policy = std::getenv("KARVONA_FLOOR_ACCELERATION"); policy && std::strcmp(policy, "never") == 0)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), "WebKit floor");
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    gtk_window_set_child(GTK_WINDOW(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), canvas ? kCanvasPage : kEmptyPage, "file:///");
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "canvas" && mode != "empty") {
        std::fprintf(stderr, "usage: webkit_floor canvas|empty\n");
        return 2;
    }
    GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(activate), const_cast<char*>(mode.c_str()));
    const int status = g_application_run(G_APPLICATION(application), 1, argv);
    g_object_unref(application);
    return status;
}
