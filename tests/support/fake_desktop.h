#pragma once

// Fakes of the desktop's notifications and global shortcut, keeping the
// protocols of workspace/desktop_notifier.h and workspace/global_shortcut.h:
// calls on the test's thread only, nothing called back from inside bind() or
// setHandlers(); the test moves the shortcut's state and presses it.

#include <functional>
#include <string>
#include <vector>

#include "workspace/desktop_notifier.h"
#include "workspace/global_shortcut.h"

namespace karvona::testing {

class FakeNotifier : public DesktopNotifier {
public:
    void notify(const DesktopNotification& notification) override { sent.push_back(notification); }

    std::vector<DesktopNotification> sent;
};

class FakeGlobalShortcut : public GlobalShortcut {
public:
    GlobalShortcutState state() const override { return current; }
    void bind() override {
        ++binds;
        if (current.state == kShortcutUnbound) current = {kShortcutBinding, ""};
    }
    void setHandlers(std::function<void()> onChange, std::function<void()> onActivation) override {
        changed = std::move(onChange);
        activated = std::move(onActivation);
    }

    // What the desktop reports later, as the service would.
    void become(GlobalShortcutState next) {
        current = std::move(next);
        if (changed) changed();
    }
    void press() const {
        if (activated) activated();
    }

    GlobalShortcutState current{kShortcutUnbound, ""};
    int binds = 0;
    std::function<void()> changed;
    std::function<void()> activated;
};

}  // namespace karvona::testing
