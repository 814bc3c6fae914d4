// The status relay on real sockets and pipes: each relay runs on a thread of
// the test, reading the "browser" input from a pipe the test writes and
// closes, and writing native frames to a pipe the test reads.

#include "extension/status_relay.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "common/json_helpers.h"
#include "extension/native_messaging.h"
#include "support/temp_dir.h"

namespace karvona {
namespace {

using testing::TempDir;

// The notices a relay sends about itself, in the same name and userInfo envelope as the messages
// it passes on.
const Json kListening = {{"name", "relay"}, {"userInfo", {{"state", "listening"}}}};
const Json kStandby = {{"name", "relay"}, {"userInfo", {{"state", "standby"}, {"message", kRelayStandbyMessage}}}};

// The tick makes datagrams distinguishable, so a test can tell which one arrived and in what
// order.
std::string stateDatagram(int tick) {
    return Json{{"name", "state"}, {"userInfo", {{"status", {{"state", "recording"}, {"tick", tick}}}}}}.dump();
}

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never written, so the path stays terminated.
    // A longer path would be cut without notice; the test for an overlong path hands it to the
    // relay directly and does not come through here.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Sends datagrams to the socket as the application does; `bufferBytes`
// raises the send buffer for datagrams larger than the default allows.
bool sendDatagram(const std::filesystem::path& path, const std::string& bytes, int bufferBytes = 0) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bufferBytes) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    const sockaddr_un address = addressOf(path);
    // False also when no socket is bound at the path, which the tests use to show that a relay has
    // gone.
    const bool sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                               sizeof address) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return sent;
}

// One relay on a thread of its own, with the browser's two pipes.
class RelayRun {
public:
    // The relay gets the read ends of the input and stop pipes and the write end of the output
    // pipe; the test keeps the opposite ends. The thread closes the relay's ends once
    // runStatusRelay returns, so the test must not close them.
    explicit RelayRun(const std::filesystem::path& socketPath) {
        int in[2], out[2], stop[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(stop, O_CLOEXEC))
            throw std::runtime_error("pipe failed");
        browserWrites_ = in[1];
        browserReads_ = out[0];
        stopWrites_ = stop[1];
        StatusRelayOptions options{socketPath, in[0], out[1], stop[0], 20};
        // The options are captured by value because the constructor returns while the relay is
        // still running.
        result_ = std::async(std::launch::async, [options] {
            const int status = runStatusRelay(options);
            ::close(options.input);
            ::close(options.output);
            ::close(options.stopFd);
            return status;
        });
    }
    // Closing the input is what makes the relay return, so it comes before the wait; the other way
    // round the wait would not end. The test's remaining ends are closed last, so the relay does
    // not write to a pipe without a reader. After exitStatus has taken the result the future is no
    // longer valid, and the wait is skipped.
    ~RelayRun() {
        closeInput();
        if (result_.valid()) result_.wait();
        ::close(browserReads_);
        ::close(stopWrites_);
    }

    // The next native message, or null when none came within five seconds.
    Json next() {
        // Waits before reading, since a read on an empty pipe would block for as long as the relay
        // stays silent.
        pollfd ready{browserReads_, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0) return nullptr;
        auto message = nativeMessage(readNativeFrame(browserReads_));
        // A closed pipe or a body that is not JSON becomes a string, so a failed comparison shows
        // it apart from the null of a timeout.
        return message ? *message : Json("not a native message");
    }
    // Whether nothing more arrives within a short while.
    bool quiet() {
        // A closed write end also wakes poll, so a relay that has ended does not count as quiet.
        pollfd ready{browserReads_, POLLIN, 0};
        return ::poll(&ready, 1, 100) == 0;
    }
    void browserSays(const std::string& bytes) {
        ASSERT_EQ(::write(browserWrites_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closeInput() {
        if (browserWrites_ >= 0) ::close(browserWrites_);
        // Marks the descriptor as closed, so that the destructor does not close the number again
        // after it may have been reused.
        browserWrites_ = -1;
    }
    // One byte makes the stop pipe readable, which stands in for the arrival of a signal.
    void signalStop() { ASSERT_EQ(::write(stopWrites_, "x", 1), 1); }
    // The exit status, or -1 while still running after five seconds.
    int exitStatus() {
        if (result_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return -1;
        // Taking the result empties the future, so this may succeed only once for each run. After
        // -1 the future is still valid and the destructor waits for it.
        return result_.get();
    }

private:
    int browserWrites_ = -1;
    int browserReads_ = -1;
    int stopWrites_ = -1;
    std::future<int> result_;
};

// Calls relayedMessage directly, without sockets. It returns the text to pass on, holding just the
// name and the payload that belongs to it, or nullopt for a datagram to drop.
TEST(StatusRelay, OnlyStateAndMeterMessagesOfTheRightShapeAreRelayed) {
    const Json status = {{"state", "idle"}, {"error", ""}};
    const Json meter = {{"peakDb", -6.5}, {"bands", Json::array({0.1, 0.2})}};
    EXPECT_EQ(relayedMessage(Json{{"name", "state"}, {"userInfo", {{"status", status}}}}.dump()),
              Json({{"name", "state"}, {"userInfo", {{"status", status}}}}).dump());
    // Members other than the payload stay behind.
    EXPECT_EQ(relayedMessage(Json{{"name", "meter"}, {"userInfo", {{"meter", meter}, {"x", 1}}}, {"y", 2}}.dump()),
              Json({{"name", "meter"}, {"userInfo", {{"meter", meter}}}}).dump());

    // The name must be exactly state or meter, and the member of userInfo matching it must be an
    // object: a state carrying a meter is dropped. So is a datagram named relay, which keeps the
    // relay's own notices from being imitated through the socket. The rest fail on invalid UTF-8,
    // trailing text, size or nesting.
    const std::string dropped[] = {
        "",
        "not json",
        "[1,2]",
        R"({"name":"state"})",
        R"({"name":"state","userInfo":[]})",
        R"({"name":"state","userInfo":{"status":"idle"}})",
        R"({"name":"state","userInfo":{"meter":{}}})",
        R"({"name":"meter","userInfo":{"meter":null}})",
        R"({"name":"relay","userInfo":{"state":"listening"}})",
        R"({"name":"State","userInfo":{"status":{}}})",
        R"({"name":7,"userInfo":{"status":{}}})",
        "{\"name\":\"state\",\"userInfo\":{\"status\":{\"error\":\"\xff\"}}}",
        R"({"name":"state","userInfo":{"status":{}}} trailing)",
        R"({"name":"state","userInfo":{"status":{"e":")" + std::string(kMaxStatusDatagramBytes, 'x') + "\"}}}",
        // Nested past the limit every JSON entry point keeps, well within the size.
        R"({"name":"state","userInfo":{"status":{"e":)" + std::string(20000, '[') + std::string(20000, ']') + "}}}",
    };
    // The label is cut to 80 characters because some of these datagrams are many kilobytes long.
    for (const auto& datagram : dropped) EXPECT_EQ(relayedMessage(datagram), std::nullopt) << datagram.substr(0, 80);
}

TEST(StatusRelay, RelaysDatagramsInOrderDropsBadOnesAndRemovesItsSocketWhenTheBrowserLeaves) {
    TempDir dir;
    const auto socket = dir / "ext.sock";
    RelayRun relay(socket);
    // The notice shows that the socket is bound. A datagram sent earlier could find nothing at the
    // path and fail.
    ASSERT_EQ(relay.next(), kListening);
    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    ASSERT_TRUE(sendDatagram(socket, stateDatagram(1)));
    ASSERT_TRUE(sendDatagram(socket, "{\"name\":"));
    // A megabyte: more than any status, as much as a browser takes at most.
    const std::string huge =
        Json{{"name", "state"}, {"userInfo", {{"status", {{"e", std::string(1 << 20, 'x')}}}}}}.dump();
    ASSERT_TRUE(sendDatagram(socket, huge, 4 << 20)) << std::strerror(errno);
    ASSERT_TRUE(sendDatagram(socket, R"({"name":"meter","userInfo":{"meter":{"peakDb":-3}}})"));
    // What the browser writes is read and ignored.
    relay.browserSays(std::string("\x02\0\0\0{}", 6));
    ASSERT_TRUE(sendDatagram(socket, stateDatagram(2)));

    // Five datagrams went in and three messages come out, in the order sent. The cut-off JSON and
    // the huge status leave no frame behind, and neither stops the relay.
    EXPECT_EQ(relay.next(), Json::parse(stateDatagram(1)));
    EXPECT_EQ(relay.next(), Json::parse(R"({"name":"meter","userInfo":{"meter":{"peakDb":-3}}})"));
    EXPECT_EQ(relay.next(), Json::parse(stateDatagram(2)));
    EXPECT_TRUE(relay.quiet());

    relay.closeInput();
    // The relay removes its socket on its own thread, so its end has to be awaited before the path
    // is checked.
    EXPECT_EQ(relay.exitStatus(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(sendDatagram(socket, stateDatagram(3)));
}

TEST(StatusRelay, ASecondRelayWaitsOnStandbyAndTakesOverWhenTheFirstLeaves) {
    TempDir dir;
    const auto socket = dir / "ext.sock";
    RelayRun first(socket);
    // Waiting here settles which relay holds the socket; started together, either could win.
    ASSERT_EQ(first.next(), kListening);
    RelayRun second(socket);
    ASSERT_EQ(second.next(), kStandby);

    // The first keeps the socket: the status still reaches its browser.
    ASSERT_TRUE(sendDatagram(socket, stateDatagram(1)));
    EXPECT_EQ(first.next(), Json::parse(stateDatagram(1)));
    EXPECT_TRUE(second.quiet()) << "standby is said once";

    first.closeInput();
    EXPECT_EQ(first.exitStatus(), 0);
    // Nothing prompts the second relay: it finds the freed path by itself, and announces it within
    // the time next() allows.
    ASSERT_EQ(second.next(), kListening);
    ASSERT_TRUE(sendDatagram(socket, stateDatagram(2)));
    EXPECT_EQ(second.next(), Json::parse(stateDatagram(2)));

    // A signal ends a relay as the end of its input does.
    second.signalStop();
    EXPECT_EQ(second.exitStatus(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(StatusRelay, ASocketSomeoneElseListensOnIsLeftAloneAndALeftoverOneIsReplaced) {
    TempDir dir;
    const auto socket = dir / "ext.sock";
    const sockaddr_un address = addressOf(socket);
    const int other = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The test itself is the other listener here: a plain bound socket that sends no notices and
    // knows nothing of relays.
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    {
        RelayRun relay(socket);
        EXPECT_EQ(relay.next(), kStandby);
        ASSERT_TRUE(sendDatagram(socket, stateDatagram(1)));
        char buffer[256];
        // No waiting is needed, as a local datagram is already queued at the receiver when sendto
        // returns.
        EXPECT_GT(::recv(other, buffer, sizeof buffer, MSG_DONTWAIT), 0) << "the other listener lost its messages";
    }
    // The relay ended with the block above. It never owned this socket, so its clean-up must leave
    // the path in place.
    EXPECT_TRUE(std::filesystem::exists(socket));

    // Its owner went away without removing it: the next relay takes the place.
    ::close(other);
    // Closing a bound socket leaves its path in the file system, and a plain bind would fail on
    // it. The relay has to recognise that nobody listens there any more and replace it.
    RelayRun relay(socket);
    EXPECT_EQ(relay.next(), kListening);
    ASSERT_TRUE(sendDatagram(socket, stateDatagram(2)));
    EXPECT_EQ(relay.next(), Json::parse(stateDatagram(2)));
}

// Neither problem goes away by waiting, so instead of going on standby the relay sends one failed
// notice with the reason and returns 1. The input is still open when it ends. The name of 120
// letters alone is longer than the 108 bytes Linux has for a socket path.
TEST(StatusRelay, ASocketItCannotSetUpIsReportedAndEndsTheRelay) {
    TempDir dir;
    struct Case {
        const char* name;
        std::filesystem::path socket;
        const char* says;
    } cases[] = {
        {"missing folder", dir / "missing" / "ext.sock", "No such file or directory"},
        {"path too long", dir / std::string(120, 'x'), "the path is too long"},
    };
    for (const auto& c : cases) {
        RelayRun relay(c.socket);
        const Json notice = relay.next();
        EXPECT_EQ(notice["userInfo"].value("state", ""), "failed") << c.name << ": " << notice;
        EXPECT_NE(notice.dump().find(c.says), std::string::npos) << c.name << ": " << notice;
        EXPECT_EQ(relay.exitStatus(), 1) << c.name;
    }
}

TEST(StatusRelay, TheSocketFolderIsCreatedForTheUserAloneAndAnOpenOneIsRefused) {
    TempDir dir;
    const auto folder = dir / "karvona";
    EXPECT_EQ(prepareSocketFolder(folder), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask removes the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(prepareSocketFolder(folder), std::nullopt) << "an existing private folder is fine";

    ::chmod(folder.c_str(), 0755);
    // A folder with wider permissions is refused, not quietly tightened.
    EXPECT_EQ(prepareSocketFolder(folder), "\u201C" + folder.string() + "\u201D is open to other users.");
    testing::writeTextFile(dir / "file", "");
    EXPECT_EQ(prepareSocketFolder(dir / "file"), "\u201C" + (dir / "file").string() + "\u201D is not a folder.");
    // Only the last folder is created: with its parent missing too, the call fails.
    EXPECT_NE(prepareSocketFolder(dir / "no" / "such")->find("Could not create"), std::string::npos);
}

}  // namespace
}  // namespace karvona
