// Loaded by WebKit into each web content process. It gives every frame's page
// world window.webkit.messageHandlers.karvona.postMessage(body), forwards each
// message with the sending frame's identity to the web view host, and keeps
// the page's sub-resources inside the page's own folder.

#include <webkit/webkit-web-process-extension.h>

#include <cstring>
#include <string>

#include "platform/bridge_protocol.h"

namespace {

using namespace karvona::bridge;

// Runs in the frame's page world with the native sender as its argument. The
// built-ins it needs are captured first so that page scripts replacing them
// later cannot change how messages are encoded or replies delivered.
constexpr const char* kInstallScript = R"JS((function (send) {
    'use strict';
    const stringify = JSON.stringify;
    const parse = JSON.parse;
    const ErrorType = Error;
    const PromiseType = Promise;
    const defineProperty = Object.defineProperty;
    const freeze = Object.freeze;
    const handler = freeze({
        postMessage(body) {
            return new PromiseType(function (resolve, reject) {
                let json;
                try {
                    json = stringify(body);
                } catch (error) {
                    reject(error);
                    return;
                }
                send(json === undefined ? 'null' : json, function (kind, text) {
                    if (kind === 2) {
                        reject(new ErrorType(text));
                    } else if (kind === 3) {
                        const coded = parse(text);
                        const error = new ErrorType(coded.message);
                        error.code = coded.code;
                        reject(error);
                    }
                    else if (kind === 1)
                        resolve(parse(text));
                    else
                        resolve(undefined);
                });
            });
        }
    });
    const namespace = freeze({ messageHandlers: freeze({ karvona: handler }) });
    try {
        defineProperty(window, 'webkit', { value: namespace, writable: false, enumerable: false, configurable: false });
    } catch (error) {
        // WebKit's own namespace is in the way: add the handler to it.
        defineProperty(window.webkit.messageHandlers, 'karvona',
                       { value: handler, writable: false, enumerable: false, configurable: false });
    }
}))JS";

WebKitWebProcessExtension* gExtension = nullptr;
// In the user's language once the host's initialization data is read.
std::string gUnreadableReplyText = kUnreadableReplyText;
std::string gPageClosingText = kPageClosingText;

// What a frame's sender needs to know about where it lives.
struct FrameBinding {
    guint64 pageId;
    WebKitFrame* frame;
};

void destroyFrameBinding(gpointer data) {
    auto* binding = static_cast<FrameBinding*>(data);
    g_object_unref(binding->frame);
    delete binding;
}

void settle(JSCValue* settler, unsigned kind, const char* text) {
    JSCValue* result = jsc_value_function_call(settler, G_TYPE_UINT, kind, G_TYPE_STRING, text, G_TYPE_NONE);
    if (result) g_object_unref(result);
}

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* settler = static_cast<JSCValue*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (!reply) {
        settle(settler, kReplyError, error->message);
        g_error_free(error);
    } else {
        GVariant* parameters = webkit_user_message_get_parameters(reply);
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kScriptReplyFormat))) {
            guint32 kind = 0;
            const char* text = nullptr;
            g_variant_get(parameters, "(u&s)", &kind, &text);
            settle(settler, kind, text);
        } else {
            settle(settler, kReplyError, gUnreadableReplyText.c_str());
        }
        g_object_unref(reply);
    }
    g_object_unref(settler);
}

void sendMessage(const char* json, JSCValue* settler, gpointer data) {
    auto* binding = static_cast<FrameBinding*>(data);
    WebKitWebPage* page = webkit_web_process_extension_get_page(gExtension, binding->pageId);
    if (!page) {
        settle(settler, kReplyError, gPageClosingText.c_str());
        return;
    }
    const char* frameURI = webkit_frame_get_uri(binding->frame);
    GVariant* parameters = g_variant_new(kScriptMessageFormat, json ? json : "null",
                                         webkit_frame_is_main_frame(binding->frame), frameURI ? frameURI : "");
    WebKitUserMessage* message = webkit_user_message_new(kScriptMessage, parameters);
    webkit_web_page_send_message_to_view(page, message, nullptr, onReply, g_object_ref(settler));
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    auto* binding = new FrameBinding{webkit_web_page_get_id(page), WEBKIT_FRAME(g_object_ref(frame))};
    JSCValue* sender = jsc_value_new_function(context, nullptr, G_CALLBACK(sendMessage), binding, destroyFrameBinding,
                                              G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
    JSCValue* install =
        jsc_context_evaluate_with_source_uri(context, kInstallScript, -1, "karvona-bridge://install", 1);
    if (install && jsc_value_is_function(install)) {
        JSCValue* result = jsc_value_function_call(install, JSC_TYPE_VALUE, sender, G_TYPE_NONE);
        if (result) g_object_unref(result);
    }
    if (JSCException* exception = jsc_context_get_exception(context)) {
        g_warning("The workspace channel could not be set up in %s: %s", webkit_frame_get_uri(frame),
                  jsc_exception_get_message(exception));
        jsc_context_clear_exception(context);
    }
    if (install) g_object_unref(install);
    g_object_unref(sender);
    g_object_unref(context);
}

// A lexically normalised absolute path of a local file URI, or "".
std::string localPath(const char* uri) {
    if (!uri) return {};
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return {};
    std::string path;
    const char* host = g_uri_get_host(parsed);
    if (g_strcmp0(g_uri_get_scheme(parsed), "file") == 0 && (!host || !*host || g_str_equal(host, "localhost"))) {
        const char* raw = g_uri_get_path(parsed);
        if (raw && raw[0] == '/') {
            gchar* canonical = g_canonicalize_filename(raw, "/");
            path = canonical;
            g_free(canonical);
        }
    }
    g_uri_unref(parsed);
    return path;
}

bool isInsidePageFolder(const char* requestURI, const char* pageURI) {
    const std::string page = localPath(pageURI);
    const std::string request = localPath(requestURI);
    if (page.empty() || request.empty()) return false;
    std::string folder = page.substr(0, page.rfind('/') + 1);  // keeps the trailing slash
    return request.compare(0, folder.size(), folder) == 0;
}

gboolean onSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
    if (!scheme) return TRUE;
    // Generated content and empty documents load nothing from outside.
    if (g_str_equal(scheme, "blob") || g_str_equal(scheme, "data") || g_str_equal(scheme, "about")) return FALSE;
    if (g_str_equal(scheme, "file") && isInsidePageFolder(uri, webkit_web_page_get_uri(page))) return FALSE;
    return TRUE;  // returning TRUE cancels the request
}

void onPageCreated(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, const GVariant* data) {
    auto* texts = const_cast<GVariant*>(data);
    if (texts && g_variant_is_of_type(texts, G_VARIANT_TYPE(kInitializationFormat))) {
        const char* unreadable = nullptr;
        const char* closing = nullptr;
        g_variant_get(texts, "(&s&s)", &unreadable, &closing);
        gUnreadableReplyText = unreadable;
        gPageClosingText = closing;
    }
    gExtension = extension;
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                     nullptr);
}
