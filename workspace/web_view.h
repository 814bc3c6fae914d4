#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_helpers.h"

namespace karvona {

// One message the page posted to the "karvona" handler.
struct ScriptMessage {
    Json body;
    bool isMainFrame = false;
    // The URL of the sending frame's request.
    std::string frameURL;
};

// A reply's value: a JSON value, or one already written as compact JSON
// text (a long listing is written where it is built, off the main thread).
class ReplyValue {
public:
    ReplyValue() = default;
    ReplyValue(Json value) : value_(std::move(value)) {}  // implicit: most replies are plain values
    static ReplyValue fromText(std::string compactJSON) {
        ReplyValue reply;
        reply.value_ = std::move(compactJSON);
        return reply;
    }
    // Compact JSON text; invalid UTF-8 in a value's strings is replaced.
    std::string text() const {
        if (const auto* json = std::get_if<Json>(&value_))
            return json->dump(-1, ' ', false, Json::error_handler_t::replace);
        return std::get<std::string>(value_);
    }
    Json json() const {
        if (const auto* json = std::get_if<Json>(&value_)) return *json;
        return Json::parse(std::get<std::string>(value_));
    }

private:
    std::variant<Json, std::string> value_;
};

// A failed request as the page sees it: the text to show, and a code the page
// may act on (empty for none).
struct ScriptError {
    ScriptError(std::string text, std::string errorCode = {}) : message(std::move(text)), code(std::move(errorCode)) {}
    ScriptError(const char* text) : message(text) {}
    std::string message;
    std::string code;
};

// Delivers the reply to one script message: a value, or an error that
// rejects the page's promise. Must be called exactly once.
using ScriptReply = std::function<void(std::optional<ReplyValue> value, std::optional<ScriptError> error)>;

// The body of a script message from the JSON text the page posted: null for
// text that does not parse, which the controller refuses like any unknown
// request; the refusal to send back for text nested deeper than
// kJsonNestingLimit, which never reaches the controller because every later
// copy and reply would recurse through all its levels.
std::variant<Json, ScriptError> scriptMessageBody(std::string_view text);

// What the web view reports to its owner, on the main thread.
class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    virtual void didReceiveScriptMessage(ScriptMessage message, ScriptReply reply) = 0;
    // true allows the navigation, false cancels it.
    virtual bool decidePolicyForNavigation(const std::string& url) = 0;
    virtual void webContentProcessDidTerminate() = 0;
    virtual void didFailNavigation(const std::string& errorText) = 0;
    virtual void didFailProvisionalNavigation(const std::string& errorText) = 0;
    // The page became visible (its window shown and not minimised) or hidden.
    virtual void pageVisibilityChanged(bool /*visible*/) {}
};

// The web view operations the workspace relies on.
class WebView {
public:
    virtual ~WebView() = default;
    // Loads a file URL; the page may read files below readAccessFolder only.
    virtual void loadFileURL(const std::string& fileURL, const std::string& readAccessFolderURL) = 0;
    // Evaluates a script in the page's main frame without waiting for it.
    virtual void evaluateJavaScript(const std::string& script) = 0;

    // The failure view: a wrapping label over a "Reload workspace" button that
    // calls onReload. Each call stacks one more pair.
    virtual void addFailureView(const std::string& text, std::function<void()> onReload) = 0;
    virtual void removeFailureViews() = 0;

    // Whether anyone can see the page: its window is shown and not
    // minimised. A view that cannot tell says yes.
    virtual bool isPageVisible() const { return true; }
};

// Creates the web view, 1140 × 820, with the "karvona" handler registered in
// the page world and the delegate attached.
using WebViewFactory = std::function<std::unique_ptr<WebView>(WebViewDelegate& delegate)>;

}  // namespace karvona
