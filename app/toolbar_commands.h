#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvona {

inline constexpr const char* kToolbarScheme = "karvona";
// The scheme of the first releases, still accepted so that links from an
// extension that has not been updated keep working.
inline constexpr const char* kLegacyToolbarScheme = "karvonasafari-tessel";

// A command of a toolbar link; its raw value is the link's host.
enum class ToolbarCommand {
    Start,
    Stop,
    Open,
    Status,
    Duration0,
    Duration180,
    Duration600,
    Duration1800,
    Duration3600,
    Duration7200,
};

std::string rawValue(ToolbarCommand command);
// Exactly one of the ten raw values, case included.
std::optional<ToolbarCommand> toolbarCommand(std::string_view rawValue);
// The seconds of a duration command.
std::optional<int> durationSeconds(ToolbarCommand command);

// The command of a valid toolbar link: "karvona://<raw value>" (or the same
// in the legacy scheme) and nothing else.
std::optional<ToolbarCommand> commandOfLink(std::string_view url);

// Holds toolbar commands that arrive before the application can run them.
class ToolbarLaunchQueue {
public:
    using Executor = std::function<void(ToolbarCommand)>;

    // Ignores links that are not toolbar links.
    void intake(std::string_view url);
    void deliver(ToolbarCommand command);
    // Installs the executor once and runs the pending commands in order.
    void installExecutor(Executor execute);

    const std::vector<ToolbarCommand>& pending() const { return pending_; }
    bool hasExecutor() const { return static_cast<bool>(execute_); }

private:
    std::vector<ToolbarCommand> pending_;
    Executor execute_;
};

}  // namespace karvona
