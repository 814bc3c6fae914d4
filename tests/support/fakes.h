/*
 * Stands in for the platform services behind the workspace: preferences, desktop, log, web view,
 * the two dialogs and the extension messenger. Apart from the silent web view, each fake keeps
 * what it was called with in public members, so a test can read afterwards what the code under
 * test did, or fill them beforehand to steer what it reads. The dialogs park their completion
 * until the test calls answer(), whereas the messenger completes inside the call. Only the log
 * takes a lock; the other fakes expect one thread at a time.
 */
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "workspace/desktop_services.h"
#include "workspace/extension_messenger.h"
#include "workspace/preference_store.h"
#include "workspace/folder_dialog.h"
#include "workspace/save_dialog.h"
#include "workspace/web_view.h"

namespace karvona::testing {

class FakePreferenceStore : public PreferenceStore {
public:
    std::int64_t integer(const std::string& key) const override {
        // A missing key reads as 0, the same as a stored 0; only a look into `integers` tells them
        // apart. find() is used because operator[] would insert the key and is not const.
        auto it = integers.find(key);
        return it == integers.end() ? 0 : it->second;
    }
    void setInteger(const std::string& key, std::int64_t value) override { integers[key] = value; }
    std::optional<std::string> string(const std::string& key) const override {
        auto it = strings.find(key);
        // Unlike integer(), this keeps a missing key apart from a stored empty string.
        if (it == strings.end()) return std::nullopt;
        return it->second;
    }
    void setString(const std::string& key, const std::string& value) override { strings[key] = value; }

    std::map<std::string, std::int64_t> integers;
    std::map<std::string, std::string> strings;
};

class FakeDesktop : public DesktopServices {
public:
    void openURI(const std::string& uri) override { openedURIs.push_back(uri); }
    void openSoundSettings() override { ++soundSettingsOpened; }

    std::vector<std::string> openedURIs;
    int soundSettingsOpened = 0;
};

class FakeLog : public Log {
public:
    struct Line {
        LogLevel level;
        std::string category;
        std::string message;
    };
    // Several exports may write at once.
    void write(LogLevel level, const std::string& category, const std::string& message) override {
        std::lock_guard guard(mutex);
        lines.push_back({level, category, message});
    }
    // Keeps writers apart only. A test that reads `lines` must hold it too, or wait until the
    // writers are done.
    std::mutex mutex;
    std::vector<Line> lines;
};

class FakeWebView : public WebView {
public:
    void loadFileURL(const std::string& fileURL, const std::string& readAccessFolderURL) override {
        loads.emplace_back(fileURL, readAccessFolderURL);
    }
    void evaluateJavaScript(const std::string& script) override { scripts.push_back(script); }
    void addFailureView(const std::string& text, std::function<void()> onReload) override {
        // The handler is kept, not called; a test plays the reload by calling onReload. Copy it
        // out first if it may lead to removeFailureViews(), which destroys the stored function.
        failureViews.push_back({text, std::move(onReload)});
    }
    void removeFailureViews() override { failureViews.clear(); }
    bool isPageVisible() const override { return visible; }

    struct FailureView {
        std::string text;
        std::function<void()> onReload;
    };
    std::vector<std::pair<std::string, std::string>> loads;
    std::vector<std::string> scripts;
    std::vector<FailureView> failureViews;
    bool visible = true;
};

// A web view that keeps nothing, for long runs (benchmarks, fuzzing).
class SilentWebView : public WebView {
public:
    void loadFileURL(const std::string&, const std::string&) override {}
    void evaluateJavaScript(const std::string&) override {}
    void addFailureView(const std::string&, std::function<void()>) override {}
    void removeFailureViews() override {}
};

// Holds the dialog open until the test answers it.
class FakeSaveDialog : public SaveDialog {
public:
    void runSaveDialog(const std::string& suggestedName, const std::string& mimeType,
                       std::function<void(std::optional<std::filesystem::path>)> completion) override {
        suggestions.push_back(suggestedName);
        mimeTypes.push_back(mimeType);
        pending = std::move(completion);
    }
    void answer(std::optional<std::filesystem::path> chosen) {
        // Moved out and cleared before the call, so a completion that opens the dialog again can
        // store its successor in `pending` without losing it. A dialog must be open: calling an
        // empty std::function throws std::bad_function_call.
        auto completion = std::move(pending);
        pending = nullptr;
        completion(std::move(chosen));
    }

    std::vector<std::string> suggestions;
    std::vector<std::string> mimeTypes;
    std::function<void(std::optional<std::filesystem::path>)> pending;
};

// Holds the folder dialog open until the test answers it.
class FakeFolderDialog : public FolderDialog {
public:
    void runFolderDialog(const std::string& title, const std::optional<std::filesystem::path>& startFolder,
                         std::function<void(std::optional<std::filesystem::path>)> completion) override {
        titles.push_back(title);
        // Recorded even when it is nullopt, so that titles and startFolders stay in step index by
        // index.
        startFolders.push_back(startFolder);
        pending = std::move(completion);
    }
    void answer(std::optional<std::filesystem::path> chosen) {
        auto completion = std::move(pending);
        pending = nullptr;
        completion(std::move(chosen));
    }

    std::vector<std::string> titles;
    std::vector<std::optional<std::filesystem::path>> startFolders;
    std::function<void(std::optional<std::filesystem::path>)> pending;
};

class FakeMessenger : public ExtensionMessenger {
public:
    struct Message {
        std::string name;
        std::string extension;
        Json payload;
    };
    void dispatchMessage(const std::string& name, const std::string& extensionIdentifier, const Json& payload,
                         std::function<void(std::optional<std::string>)> completion) override {
        messages.push_back({name, extensionIdentifier, payload});
        // Runs after the message is recorded, so the completion already finds it in `messages`.
        // The same `failure` goes to each completion until the test changes it.
        if (completion) completion(failure);
    }
    // Returns copies in order of dispatch, so back() is the latest and the result outlives a
    // clearing of `messages`.
    std::vector<Message> named(const std::string& name) const {
        std::vector<Message> found;
        for (const auto& m : messages)
            if (m.name == name) found.push_back(m);
        return found;
    }

    std::vector<Message> messages;
    std::optional<std::string> failure;
};

}  // namespace karvona::testing
