/*
 * Checks the messenger against a real AF_UNIX datagram socket in a temporary directory. The
 * fixture derives the socket path from the same directory the messenger is given, so a Listener
 * bound there receives what send() dispatches. The tests cover the exact JSON of each datagram,
 * and the error text when nobody is bound or the receiver's queue is full.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/unix_socket_messenger.h"
#include "support/temp_dir.h"

namespace karvona {
namespace {

// A datagram socket bound where the extension side listens.
class Listener {
public:
    explicit Listener(const std::filesystem::path& path) {
        // Non-blocking, so receive() returns nullopt on an empty queue instead of hanging the
        // test.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most one byte less than sun_path holds keeps the zeroed address
        // null-terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    }
    // Closing leaves the socket file in place, so a second Listener on the same path would fail to
    // bind.
    ~Listener() { ::close(fd_); }
    std::optional<Json> receive() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return Json::parse(std::string(buf, static_cast<std::size_t>(n)));
    }

private:
    int fd_ = -1;
};

class UnixSocketMessengerTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path socket = UnixSocketMessenger::socketPath(dir.path(), kExtensionIdentifier);
    UnixSocketMessenger messenger{dir.path()};

    std::optional<std::string> send(const std::string& name, const Json& payload) {
        // The placeholder tells a completion that never ran from a success, which is nullopt. The
        // completion writes to this local by reference, so it has to run before dispatchMessage()
        // returns.
        std::optional<std::string> result = "not called";
        messenger.dispatchMessage(name, kExtensionIdentifier, payload,
                                  [&](std::optional<std::string> error) { result = std::move(error); });
        return result;
    }
};

TEST_F(UnixSocketMessengerTest, EachMessageIsOneDatagramOfCompactJSON) {
    EXPECT_EQ(socket.filename(), "app.karvona.Karvona.Extension.sock");
    Listener listener(socket);
    // Both sends finish before the first receive(): the kernel queues the datagrams and keeps
    // their boundaries and order.
    EXPECT_EQ(send("state", Json{{"status", {{"ok", true}, {"state", "idle"}}}}), std::nullopt);
    EXPECT_EQ(send("meter", Json{{"meter", {{"peakDb", -12.5}}}}), std::nullopt);
    EXPECT_EQ(listener.receive(), Json::parse(R"({"name":"state","userInfo":{"status":{"ok":true,"state":"idle"}}})"));
    EXPECT_EQ(listener.receive(), Json::parse(R"({"name":"meter","userInfo":{"meter":{"peakDb":-12.5}}})"));
}

TEST_F(UnixSocketMessengerTest, DeliveryFailsWithoutAListenerOrWhenItStopsReading) {
    auto missing = send("state", Json::object());
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find(socket.string()), std::string::npos) << *missing;

    Listener listener(socket);
    // A listener that never reads fills up; sending then fails at once
    // instead of waiting.
    std::optional<std::string> error;
    // Stops at the first error. The bound of 100000 sends ends the loop even if no error ever
    // comes, and the assertion below then fails.
    for (int i = 0; i < 100000 && !error; ++i) error = send("meter", Json{{"meter", std::string(512, 'x')}});
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("Could not deliver"), std::string::npos) << *error;
}

}  // namespace
}  // namespace karvona
