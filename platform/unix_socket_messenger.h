#pragma once

#include <filesystem>

#include "workspace/extension_messenger.h"

namespace karvona {

// Delivers each message as one datagram of compact JSON,
// {"name": ..., "userInfo": payload}, to the Unix-domain socket the extension
// side listens on: <runtime dir>/karvona/<extension identifier>.sock.
class UnixSocketMessenger : public ExtensionMessenger {
public:
    // $XDG_RUNTIME_DIR/karvona, or a private folder in the temp dir when unset.
    static std::filesystem::path defaultSocketDirectory();
    static std::filesystem::path socketPath(const std::filesystem::path& directory,
                                            const std::string& extensionIdentifier);

    explicit UnixSocketMessenger(std::filesystem::path socketDirectory = defaultSocketDirectory());
    ~UnixSocketMessenger() override;
    UnixSocketMessenger(const UnixSocketMessenger&) = delete;
    UnixSocketMessenger& operator=(const UnixSocketMessenger&) = delete;

    void dispatchMessage(const std::string& name, const std::string& extensionIdentifier, const Json& payload,
                         std::function<void(std::optional<std::string> error)> completion) override;

private:
    std::filesystem::path directory_;
    int socket_ = -1;
};

}  // namespace karvona
