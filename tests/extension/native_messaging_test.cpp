/*
 * Checks the framing of native messages, a four-byte length followed by a JSON body, on real file
 * descriptors. An Input supplies raw bytes, readNativeFrame turns them into a status and a body,
 * and nativeMessage turns that frame into JSON or nothing. The writing side goes through a pipe
 * and is compared with the same prefix helper the reading tests use.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "extension/native_messaging.h"
#include "support/recorder_error_of.h"

namespace karvona {
namespace {

using testing::recorderErrorOf;

// Copies the integer as it lies in memory, so on a little-endian machine 19 becomes the bytes 13
// 00 00 00.
std::string lengthPrefix(std::uint32_t length) {
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
}

// An input holding exactly these bytes, read from the start.
class Input {
public:
    // Filling goes through the descriptor rather than the FILE, so no stdio buffer holds bytes
    // back. Writing leaves the offset at the end; without the seek the first read would find no
    // input.
    explicit Input(const std::string& bytes) : file_(std::tmpfile(), &std::fclose) {
        if (!file_) throw std::runtime_error("tmpfile failed");
        if (::write(fd(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::lseek(fd(), 0, SEEK_SET) != 0)
            throw std::runtime_error("cannot fill the input");
    }
    int fd() const { return fileno(file_.get()); }
    // Starts at the descriptor's current offset, so it returns exactly what an earlier
    // readNativeFrame left unread.
    std::string rest() const {
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fd(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    std::unique_ptr<FILE, int (*)(FILE*)> file_;
};

TEST(NativeMessaging, FramesAreReadOneAtATime) {
    Input input(lengthPrefix(19) + R"({"command":"start"})" + lengthPrefix(2) + "{}");
    const auto first = readNativeFrame(input.fd());
    EXPECT_EQ(first.status, FrameStatus::Message);
    EXPECT_EQ(first.body, R"({"command":"start"})");
    EXPECT_EQ(nativeMessage(first), (Json{{"command", "start"}}));
    // Nothing past the first frame was consumed.
    EXPECT_EQ(input.rest(), lengthPrefix(2) + "{}");
}

TEST(NativeMessaging, BrokenFramesAreToldApart) {
    struct Case {
        const char* name;
        std::string bytes;
        FrameStatus status;
    } cases[] = {
        {"empty input", "", FrameStatus::EndOfInput},
        {"truncated length", std::string("\x05\x00", 2), FrameStatus::Truncated},
        {"truncated body", lengthPrefix(10) + "{\"a\"", FrameStatus::Truncated},
        {"oversized length", lengthPrefix(kMaxNativeMessageBytes + 1) + "{}", FrameStatus::Oversized},
        {"largest length", lengthPrefix(0xFFFFFFFFu), FrameStatus::Oversized},
        {"empty body", lengthPrefix(0), FrameStatus::Message},
    };
    for (const auto& c : cases) {
        Input input(c.bytes);
        const auto frame = readNativeFrame(input.fd());
        EXPECT_EQ(frame.status, c.status) << c.name;
        // The empty body is the odd case: its frame is a complete Message, yet empty text is not
        // JSON, so it gives no message either.
        EXPECT_EQ(nativeMessage(frame), std::nullopt) << c.name;
    }
    // An oversized body is left unread rather than buffered.
    Input oversized(lengthPrefix(kMaxNativeMessageBytes + 1) + "{}");
    readNativeFrame(oversized.fd());
    EXPECT_EQ(oversized.rest(), "{}");
}

TEST(NativeMessaging, AMessageAtTheCapIsRead) {
    // The two quotes count towards the length, so cap - 2 letters make a body of exactly the cap.
    const std::string body = "\"" + std::string(kMaxNativeMessageBytes - 2, 'x') + "\"";
    Input input(lengthPrefix(kMaxNativeMessageBytes) + body);
    const auto frame = readNativeFrame(input.fd());
    ASSERT_EQ(frame.status, FrameStatus::Message);
    EXPECT_EQ(frame.body.size(), kMaxNativeMessageBytes);
}

TEST(NativeMessaging, OnlyValidJSONTextIsAMessage) {
    for (const std::string body : {"not json", "{\"command\":", "{\"command\":\"st\xff\"}", "{} {}"})
        EXPECT_EQ(nativeMessage({FrameStatus::Message, body}), std::nullopt) << body;
    EXPECT_EQ(nativeMessage({FrameStatus::Message, "[1]"}), Json::array({1}));
}

TEST(NativeMessaging, MessagesNestedTooDeeplyAreRefusedWithTheReason) {
    // The outer object is a level of its own: limit - 1 arrays reach the limit and pass, while as
    // many arrays as the limit go one over it.
    auto deep = [](std::size_t depth) {
        return "{\"command\":\"start\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_EQ(nativeMessage({FrameStatus::Message, deep(kJsonNestingLimit - 1)})->value("command", ""), "start");
    for (std::size_t depth : {kJsonNestingLimit, std::size_t{100000}})
        EXPECT_EQ(recorderErrorOf([&] {
                      // Too much nesting is raised as an error with a text for the user, unlike
                      // malformed JSON, which gives nullopt.
                      nativeMessage({FrameStatus::Message, deep(depth)});
                  }),
                  "The request was refused: it nests arrays or objects more than 512 levels deep.")
            << depth;
}

TEST(NativeMessaging, WrittenFramesCarryTheLengthInMachineOrder) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string body = R"({"accepted":true,"message":"Ä"})";
    EXPECT_TRUE(writeNativeFrame(fds[1], body));
    ::close(fds[1]);
    char buffer[128];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    // The prefix counts bytes, not characters: the Ä in the body adds two.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), lengthPrefix(body.size()) + body);

    EXPECT_FALSE(writeNativeFrame(-1, "{}"));
    // Standard output can normally be written to, so the refusal has to come from the body being
    // one byte over the cap.
    EXPECT_FALSE(writeNativeFrame(STDOUT_FILENO, std::string(kMaxNativeMessageBytes + 1, ' ')));
}

}  // namespace
}  // namespace karvona
