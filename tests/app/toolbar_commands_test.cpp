#include <gtest/gtest.h>

#include "app/toolbar_commands.h"

namespace karvona {
namespace {

TEST(ToolbarLinks, OnlyTheExactLinkOfACommandIsAccepted) {
    struct Case {
        const char* link;
        std::optional<ToolbarCommand> command;
    } cases[] = {
        {"karvonasafari-tessel://start", ToolbarCommand::Start},
        {"karvonasafari-tessel://stop", ToolbarCommand::Stop},
        {"karvonasafari-tessel://open", ToolbarCommand::Open},
        {"karvonasafari-tessel://status", ToolbarCommand::Status},
        {"karvonasafari-tessel://duration0", ToolbarCommand::Duration0},
        {"karvonasafari-tessel://duration7200", ToolbarCommand::Duration7200},
        {"karvonasafari-tessel://start/", std::nullopt},
        {"karvonasafari-tessel://start/x", std::nullopt},
        {"karvonasafari-tessel://start?x=1", std::nullopt},
        {"karvonasafari-tessel://start?", std::nullopt},
        {"karvonasafari-tessel://start#top", std::nullopt},
        {"karvonasafari-tessel://user@start", std::nullopt},
        {"karvonasafari-tessel://user:secret@start", std::nullopt},
        {"karvonasafari-tessel://@start", std::nullopt},
        {"karvonasafari-tessel://start:80", std::nullopt},
        {"karvonasafari-tessel://START", std::nullopt},
        {"karvonasafari-tessel://Start", std::nullopt},
        {"karvonasafari-tessel://duration90", std::nullopt},
        {"karvonasafari-tessel://duration", std::nullopt},
        {"karvonasafari-tessel://st%61rt", std::nullopt},
        {"karvonasafari-tessel:start", std::nullopt},
        {"karvonasafari-tessel:///start", std::nullopt},
        {"KARVONASAFARI-TESSEL://start", std::nullopt},
        {"https://start", std::nullopt},
        {"karvonasafari-tessel://sta rt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(commandOfLink(c.link), c.command) << c.link;
}

TEST(ToolbarLinks, RawValuesAndDurations) {
    for (const char* raw : {"start", "stop", "open", "status", "duration0", "duration180", "duration600",
                            "duration1800", "duration3600", "duration7200"}) {
        auto command = toolbarCommand(raw);
        ASSERT_TRUE(command) << raw;
        EXPECT_EQ(rawValue(*command), raw);
    }
    EXPECT_EQ(durationSeconds(ToolbarCommand::Duration1800), 1800);
    EXPECT_EQ(durationSeconds(ToolbarCommand::Duration0), 0);
    EXPECT_EQ(durationSeconds(ToolbarCommand::Open), std::nullopt);
}

TEST(ToolbarLaunchQueue, CommandsWaitForTheExecutorAndRunInOrder) {
    ToolbarLaunchQueue queue;
    std::vector<ToolbarCommand> ran;
    queue.intake("karvonasafari-tessel://start");
    queue.intake("karvonasafari-tessel://nonsense");
    queue.intake("karvonasafari-tessel://duration600");
    queue.intake("karvonasafari-tessel://start");
    EXPECT_EQ(queue.pending().size(), 3u);
    EXPECT_TRUE(ran.empty());

    queue.installExecutor([&](ToolbarCommand c) { ran.push_back(c); });
    EXPECT_EQ(ran,
              (std::vector<ToolbarCommand>{ToolbarCommand::Start, ToolbarCommand::Duration600, ToolbarCommand::Start}));
    EXPECT_TRUE(queue.pending().empty());

    queue.installExecutor([&](ToolbarCommand) { FAIL() << "installed twice"; });
    queue.intake("karvonasafari-tessel://stop");
    EXPECT_EQ(ran.back(), ToolbarCommand::Stop);
}

}  // namespace
}  // namespace karvona
