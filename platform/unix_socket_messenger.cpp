#include "platform/unix_socket_messenger.h"
#include "common/text.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/temp_files.h"

namespace karvona {
namespace {

std::string errorText(int err, const std::filesystem::path& path) {
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    return formatText(_("Could not deliver to \u201c%1$s\u201d: %2$s."), path.string(), text);
}

}  // namespace

std::filesystem::path UnixSocketMessenger::defaultSocketDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "karvona";
    return temporaryDirectory() / ("karvona-" + std::to_string(::getuid()));
}

std::filesystem::path UnixSocketMessenger::socketPath(const std::filesystem::path& directory,
                                                      const std::string& extensionIdentifier) {
    return directory / (extensionIdentifier + ".sock");
}

UnixSocketMessenger::UnixSocketMessenger(std::filesystem::path socketDirectory)
    : directory_(std::move(socketDirectory)) {
    // Non-blocking: a listener that stops reading must never hold up the main thread.
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

UnixSocketMessenger::~UnixSocketMessenger() {
    if (socket_ >= 0) ::close(socket_);
}

void UnixSocketMessenger::dispatchMessage(const std::string& name, const std::string& extensionIdentifier,
                                          const Json& payload,
                                          std::function<void(std::optional<std::string>)> completion) {
    const auto path = socketPath(directory_, extensionIdentifier);
    auto finish = [&](std::optional<std::string> error) {
        if (completion) completion(std::move(error));
    };
    if (socket_ < 0) return finish(errorText(EBADF, path));

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return finish(errorText(ENAMETOOLONG, path));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    std::string message;
    try {
        message = Json{{"name", name}, {"userInfo", payload}}.dump();
    } catch (const std::exception& error) {
        return finish(std::string(error.what()));
    }
    for (;;) {
        ssize_t sent = ::sendto(socket_, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (sent >= 0) return finish(std::nullopt);
        if (errno == EINTR) continue;
        return finish(errorText(errno, path));
    }
}

}  // namespace karvona
