#pragma once

#include <functional>
#include <string>

namespace karvona {

// The start/stop shortcut that works while another program has the focus,
// where the desktop offers one.
struct GlobalShortcutState {
    // One of the kShortcut* values below.
    std::string state;
    // The keys as the desktop describes them ("Ctrl+Alt+R"); may be empty.
    std::string trigger;

    bool operator==(const GlobalShortcutState&) const = default;
};

// Asking the desktop whether it offers global shortcuts at all.
inline constexpr const char* kShortcutChecking = "checking";
// The desktop offers none; the in-window shortcut is all there is.
inline constexpr const char* kShortcutUnavailable = "unavailable";
// Offered, but the user has not agreed to one yet (or declined).
inline constexpr const char* kShortcutUnbound = "unbound";
// The desktop is asking the user.
inline constexpr const char* kShortcutBinding = "binding";
inline constexpr const char* kShortcutBound = "bound";

// Protocol, for the desktop layer and for fakes alike: everything runs on
// the main thread. The service calls `changed` after each change of state(),
// and `activated` each time the user presses the bound shortcut; neither is
// called from inside bind() or setHandlers(). bind() asks the desktop to bind
// the shortcut, which asks the user; it does nothing unless the state is
// "unbound". A desktop that remembers the user's earlier consent reports
// "bound" without asking again.
class GlobalShortcut {
public:
    virtual ~GlobalShortcut() = default;
    virtual GlobalShortcutState state() const = 0;
    virtual void bind() = 0;
    virtual void setHandlers(std::function<void()> changed, std::function<void()> activated) = 0;
};

}  // namespace karvona
