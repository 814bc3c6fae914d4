#include <gtest/gtest.h>

#include "app/toolbar_commands.h"

namespace karvona {
namespace {

TEST(ToolbarLinks, OnlyTheExactLinkOfACommandIsAccepted) {
    struct Case {
        const char* link;
        std::optional<ToolbarCommand> command;
    } cases[] = {
        {"karvona://start", ToolbarCommand::Start},
        {"karvona://stop", ToolbarCommand::Stop},
        {"karvona://open", ToolbarCommand::Open},
        {"karvona://status", ToolbarCommand::Status},
        {"karvona://duration0", ToolbarCommand::Duration0},
        {"karvona://duration7200", ToolbarCommand::Duration7200},
        {"karvona://start/", std::nullopt},
        {"karvona://start/x", std::nullopt},
        {"karvona://start?x=1", std::nullopt},
        {"karvona://start?", std::nullopt},
        {"karvona://start#top", std::nullopt},
        {"karvona://user@start", std::nullopt},
        {"karvona://user:secret@start", std::nullopt},
        {"karvona://@start", std::nullopt},
        {"karvona://start:80", std::nullopt},
        {"karvona://START", std::nullopt},
        {"karvona://Start", std::nullopt},
        {"karvona://duration90", std::nullopt},
        {"karvona://duration", std::nullopt},
        {"karvona://st%61rt", std::nullopt},
        {"karvona:start", std::nullopt},
        {"karvona:///start", std::nullopt},
        {"KARVONA://start", std::nullopt},
        {"https://start", std::nullopt},
        {"karvona://sta rt", std::nullopt},
        {"karvonasafari-tessel://start", ToolbarCommand::Start},
        {"karvonasafari-tessel://duration600", ToolbarCommand::Duration600},
        {"karvonasafari-tessel://start?x=1", std::nullopt},
        {"karvonasafari://start", std::nullopt},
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
    queue.intake("karvona://start");
    queue.intake("karvona://nonsense");
    queue.intake("karvona://duration600");
    queue.intake("karvona://start");
    EXPECT_EQ(queue.pending().size(), 3u);
    EXPECT_TRUE(ran.empty());

    queue.installExecutor([&](ToolbarCommand c) { ran.push_back(c); });
    EXPECT_EQ(ran,
              (std::vector<ToolbarCommand>{ToolbarCommand::Start, ToolbarCommand::Duration600, ToolbarCommand::Start}));
    EXPECT_TRUE(queue.pending().empty());

    queue.installExecutor([&](ToolbarCommand) { FAIL() << "installed twice"; });
    queue.intake("karvona://stop");
    EXPECT_EQ(ran.back(), ToolbarCommand::Stop);
}

}  // namespace
}  // namespace karvona
