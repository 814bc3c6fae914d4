#pragma once

#include <functional>
#include <map>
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
    // The stops a recording makes by itself, switched on or off by its
    // parameters.
    StopWhen,
};

std::string rawValue(ToolbarCommand command);
// Exactly one of the raw values, case included.
std::optional<ToolbarCommand> toolbarCommand(std::string_view rawValue);
// The seconds of a duration command.
std::optional<int> durationSeconds(ToolbarCommand command);

// Parameters a "start" link may carry: the browser tab it records alone (a
// token the extension made for that recording, 1 to 64 of A-Z a-z 0-9 - _),
// that tab's title (at most 1024 bytes) and the browser's program name (1 to
// 64 of a-z 0-9 . _ + -).
inline constexpr const char* kTabParameter = "tab";
inline constexpr const char* kTabTitleParameter = "title";
inline constexpr const char* kBrowserParameter = "browser";
// Parameters of "stopwhen": "on" or "off" for the stop when the player stops
// and the one after silence; at least one of them.
inline constexpr const char* kStopOnPlayerParameter = "player";
inline constexpr const char* kStopOnSilenceParameter = "silence";

// A toolbar link's command and the parameters it carries, decoded.
struct ToolbarRequest {
    ToolbarCommand command = ToolbarCommand::Status;
    std::map<std::string, std::string> parameters;

    bool operator==(const ToolbarRequest&) const = default;
    // The parameter's value, or none.
    std::optional<std::string> parameter(const std::string& name) const;
};

// The request of a valid toolbar link: "karvona://<raw value>" (or the same
// in the legacy scheme), optionally followed by "?" and name=value pairs
// separated by "&", each a parameter that the command takes, given once,
// with its value percent-encoded and of its form. Anything else, a path, a
// fragment, a user or a port among it, makes no request. The one parser of
// toolbar links.
std::optional<ToolbarRequest> parseToolbarLink(std::string_view url);
// The command of such a link.
std::optional<ToolbarCommand> commandOfLink(std::string_view url);

// Holds toolbar commands that arrive before the application can run them.
class ToolbarLaunchQueue {
public:
    using Executor = std::function<void(const ToolbarRequest&)>;

    // Ignores links that are not toolbar links.
    void intake(std::string_view url);
    void deliver(ToolbarRequest request);
    // Installs the executor once and runs the pending commands in order.
    void installExecutor(Executor execute);

    const std::vector<ToolbarRequest>& pending() const { return pending_; }
    bool hasExecutor() const { return static_cast<bool>(execute_); }

private:
    std::vector<ToolbarRequest> pending_;
    Executor execute_;
};

}  // namespace karvona
