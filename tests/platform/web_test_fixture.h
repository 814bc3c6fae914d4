#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/webkit_web_view_host.h"
#include "platform_test_support.h"

namespace karvona::platform::testing {

// A window to show a web view in, and what the view reports of its loads.
class WebWindow {
public:
    WebWindow() = default;
    ~WebWindow() {
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        if (window_) gtk_window_destroy(GTK_WINDOW(window_));
    }
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    void show(WebKitWebViewHost& host) {
        view_ = host.webView();
        g_signal_connect(view_, "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                             auto* window = static_cast<WebWindow*>(self);
                             if (event == WEBKIT_LOAD_STARTED)
                                 window->started.emplace_back(webkit_web_view_get_uri(view));
                             if (event == WEBKIT_LOAD_COMMITTED)
                                 window->committed.emplace_back(webkit_web_view_get_uri(view));
                             if (event == WEBKIT_LOAD_FINISHED) ++window->finishedLoads;
                         }),
                         this);
        window_ = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window_), WebKitWebViewHost::kWidth, WebKitWebViewHost::kHeight);
        gtk_window_set_child(GTK_WINDOW(window_), host.widget());
        gtk_window_present(GTK_WINDOW(window_));
    }

    // Waits for the next load (after `already` finished ones) to finish.
    bool waitForLoad(int already) {
        return runUntil([&] { return finishedLoads > already; });
    }

    // The URIs of the loads that started and of those that committed.
    std::vector<std::string> started;
    std::vector<std::string> committed;
    int finishedLoads = 0;

private:
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
};

// A loopback listener that only counts who tried to reach it.
class LoopbackListener {
public:
    LoopbackListener() : service_(g_socket_service_new()) {
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        GSocketAddress* bound = nullptr;
        g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                      nullptr, &bound, nullptr);
        if (bound) {
            port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
            g_object_unref(bound);
        }
        g_object_unref(address);
        g_object_unref(loopback);
        g_signal_connect(service_, "incoming",
                         G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer self) {
                             ++static_cast<LoopbackListener*>(self)->connections;
                             return FALSE;
                         }),
                         this);
        g_socket_service_start(service_);
    }
    ~LoopbackListener() {
        g_socket_service_stop(service_);
        g_socket_listener_close(G_SOCKET_LISTENER(service_));
        g_signal_handlers_disconnect_by_data(service_, this);
        g_object_unref(service_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int connections = 0;

private:
    GSocketService* service_;
    guint16 port_ = 0;
};

// A workspace page whose script may call `request(body)`: the channel's reply
// comes back as {value}, a refusal as {error}.
inline std::string workspacePage(const std::string& script, const std::string& body = "") {
    return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>workspace</title></head><body>
<script>
window.request = async (body) => {
    try {
        return {value: await window.webkit.messageHandlers.karvona.postMessage(body)};
    } catch (error) {
        return {error: error.message};
    }
};
)HTML" + script +
           "</script>\n" + body + "</body></html>\n";
}

// Makes the controller's web view a real one with the staged bridge, and
// keeps it in `host` for the test.
inline WebViewFactory stagedWebView(WebKitWebViewHost*& host) {
    return [&host](WebViewDelegate& delegate) -> std::unique_ptr<WebView> {
        auto view = std::make_unique<WebKitWebViewHost>(delegate, KARVONA_STAGE_WEB_EXTENSIONS);
        host = view.get();
        return view;
    };
}

}  // namespace karvona::platform::testing
