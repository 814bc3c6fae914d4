/*
 * Bridges synchronous test code and GLib's event-driven world, and handles the small files that
 * tests write and read. runUntil iterates the default main context on the calling thread, so
 * callbacks run only while a test waits in it. callAsync builds on that: it starts a script in a
 * web view, waits, and takes the JSON that the callback left in a shared heap record. Folders are
 * made below root(), which therefore has to be set first.
 */
#include "platform_test_support.h"

#include <glib.h>
#include <webkit/webkit.h>

#include <fstream>
#include <sstream>

namespace karvona::platform::testing {

bool runUntil(const std::function<bool()>& done, double timeoutSeconds) {
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeoutSeconds * 1e6);
    // A periodic wake-up keeps the wait bounded even when nothing happens.
    const guint tick = g_timeout_add(
        50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // A condition that already holds returns true without running the loop, even with a zero
    // time-out.
    bool reached = done();
    while (!reached && g_get_monotonic_time() < deadline) {
        // Blocks until some source is ready; the 50 ms tick is one, so a condition changed by
        // another thread is noticed too.
        g_main_context_iteration(nullptr, TRUE);
        reached = done();
    }
    g_source_remove(tick);
    return reached;
}

std::filesystem::path makeFolder(const std::string& name) {
    const auto folder = root() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string fileURI(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string result = uri ? uri : "";
    g_free(uri);
    return result;
}

Json callAsync(WebKitWebView* view, const std::string& body) {
    // Shared with the callback, which may come after a time-out.
    struct Outcome {
        bool done = false;
        bool abandoned = false;
        Json value;
    };
    // Exactly one side frees this: callAsync when the callback came in time, otherwise the
    // callback itself.
    auto* outcome = new Outcome;
    GCancellable* cancellable = g_cancellable_new();
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                out->value = {{"exception", error->message}};
                g_error_free(error);
            } else {
                // undefined has no JSON form, so it comes back as a null Json.
                char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                out->value = json ? Json::parse(json, nullptr, false) : Json();
                g_free(json);
                g_object_unref(value);
            }
            out->done = true;
            if (out->abandoned) delete out;
        },
        outcome);
    const bool finished = runUntil([&] { return outcome->done; });
    if (!finished) {
        // Set before cancelling, so that the callback finds it whenever it runs.
        outcome->abandoned = true;
        g_cancellable_cancel(cancellable);
    }
    g_object_unref(cancellable);
    if (!finished) return {{"timeout", true}};
    Json value = std::move(outcome->value);
    delete outcome;
    return value;
}

}  // namespace karvona::platform::testing
