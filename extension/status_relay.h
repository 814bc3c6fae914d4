#pragma once

#include "common/text.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace karvona {

// The application's status and meter messages reach the browser extension
// through a relay: a long-lived native messaging host that the extension
// connects to, which listens on the extension socket the application sends
// datagrams to and writes each one it accepts to the browser as a native
// message.
//
// Native messages it writes (all {"name", "userInfo"} objects):
//   {"name": "state", "userInfo": {"status": {...}}}   the app's "state"
//   {"name": "meter", "userInfo": {"meter": {...}}}    the app's "meter"
//   {"name": "relay", "userInfo": {"state": "listening"}}
//   {"name": "relay", "userInfo": {"state": "standby", "message": ...}}
//   {"name": "relay", "userInfo": {"state": "failed", "message": ...}}
//
// One socket has one reader. The relay that holds the lock beside the socket
// (<socket>.lock, an advisory lock the system drops when its holder ends)
// owns the socket; a relay started while another holds it stays on standby,
// says so to its browser, and takes over once the first one has gone. A
// socket bound by a process that does not hold the lock is never replaced
// either; only a socket nobody is bound to is removed and bound anew.
// Whatever the browser writes to the relay is read and ignored; the end of
// that input ends the relay, which then removes its socket.

// Status messages are a few hundred bytes; anything much larger did not come
// from the application and is dropped.
inline constexpr std::size_t kMaxStatusDatagramBytes = 64 * 1024;

inline constexpr const char* kRelayStandbyMessage =
    N_("Another browser shows Karvona\u2019s live status now; this one takes over when that one closes.");

// The native message for one datagram, or none when it is not a "state"
// message with a "status" object or a "meter" message with a "meter" object.
std::optional<std::string> relayedMessage(std::string_view datagram);

// One of the relay's own notices.
std::string relayNotice(std::string_view state, std::string_view message = {});

struct StatusRelayOptions {
    std::filesystem::path socketPath;
    int input = 0;      // the browser's side: read until its end
    int output = 1;     // native messages go here
    int stopFd = -1;    // optional: readable means stop (signals)
    int retryMs = 500;  // how often a relay on standby tries again
};

// Runs until the input ends, the output fails or stopFd becomes readable.
// Returns the exit status: 0, or 1 when the socket could not be set up.
int runStatusRelay(const StatusRelayOptions& options);

// The folder of the socket, created for this user alone when missing. An
// existing folder must be this user's and closed to others; the error text
// says what is wrong otherwise.
std::optional<std::string> prepareSocketFolder(const std::filesystem::path& folder);

}  // namespace karvona
