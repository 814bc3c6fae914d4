// The browser starts this program when the extension connects to the status
// relay, and keeps it running while the connection lasts: the app's status
// and meter messages arrive on the extension socket and go out on stdout as
// native messages. It ends when the browser closes its stdin, or on a signal,
// and removes its socket.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "extension/native_messaging.h"
#include "extension/status_relay.h"
#include "platform/unix_socket_messenger.h"
#include "workspace/extension_messenger.h"

namespace {

int stopWriter = -1;

void requestStop(int) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(stopWriter, &byte, 1);
}

}  // namespace

int main() {
    using namespace karvona;
    // A browser that hung up makes the next write fail instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    int stop[2];
    if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    stopWriter = stop[1];
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);

    const auto folder = UnixSocketMessenger::defaultSocketDirectory();
    if (auto problem = prepareSocketFolder(folder)) {
        writeNativeFrame(STDOUT_FILENO, relayNotice("failed", *problem));
        return 1;
    }
    StatusRelayOptions options;
    options.socketPath = UnixSocketMessenger::socketPath(folder, kExtensionIdentifier);
    options.input = STDIN_FILENO;
    options.output = STDOUT_FILENO;
    options.stopFd = stop[0];
    return runStatusRelay(options);
}
