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
        {"karvona://status?tab=a", std::nullopt},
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

TEST(ToolbarLinks, AStartMayCarryItsTabAndBrowserAndNothingElse) {
    using Parameters = std::map<std::string, std::string>;
    struct Case {
        const char* link;
        std::optional<Parameters> parameters;
    } cases[] = {
        {"karvona://start", Parameters{}},
        {"karvona://start?tab=k3-x_9", Parameters{{"tab", "k3-x_9"}}},
        {"karvona://start?tab=a&title=Caf%C3%A9%20%26%20more%3D%3F&browser=firefox-esr",
         Parameters{{"tab", "a"}, {"title", "Caf\u00e9 & more=?"}, {"browser", "firefox-esr"}}},
        {"karvona://start?title=&tab=a", Parameters{{"tab", "a"}, {"title", ""}}},
        {"karvona://start?title=a+b", Parameters{{"title", "a+b"}}},
        {"karvonasafari-tessel://start?tab=a", Parameters{{"tab", "a"}}},
        // Malformed queries, unknown or repeated names, values out of form.
        {"karvona://start?", std::nullopt},
        {"karvona://start?&", std::nullopt},
        {"karvona://start?tab", std::nullopt},
        {"karvona://start?=a", std::nullopt},
        {"karvona://start?tab=a&", std::nullopt},
        {"karvona://start?tab=a&tab=b", std::nullopt},
        {"karvona://start?Tab=a", std::nullopt},
        {"karvona://start?schedule=1", std::nullopt},
        {"karvona://start?tab=", std::nullopt},
        {"karvona://start?tab=a%20b", std::nullopt},
        {"karvona://start?tab=a.b", std::nullopt},
        {"karvona://start?browser=Chromium", std::nullopt},
        {"karvona://start?browser=/usr/bin/x", std::nullopt},
        {"karvona://start?title=%0Aline", std::nullopt},
        {"karvona://start?title=%7F", std::nullopt},
        {"karvona://start?title=%C3", std::nullopt},
        {"karvona://start?title=%ED%A0%80", std::nullopt},
        {"karvona://start?title=%C0%AF", std::nullopt},
        {"karvona://start?title=%zz", std::nullopt},
        {"karvona://start?title=%4", std::nullopt},
        {"karvona://start?tab=a#x", std::nullopt},
        {"karvona://start/?tab=a", std::nullopt},
        {"karvona://stop?tab=a", std::nullopt},
        {"karvona://duration600?tab=a", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto request = parseToolbarLink(c.link);
        ASSERT_EQ(request.has_value(), c.parameters.has_value()) << c.link;
        if (!request) continue;
        EXPECT_EQ(request->command, ToolbarCommand::Start) << c.link;
        EXPECT_EQ(request->parameters, *c.parameters) << c.link;
    }
    const std::string longest = "karvona://start?tab=" + std::string(64, 'a') + "&title=" + std::string(1024, 'x');
    EXPECT_TRUE(parseToolbarLink(longest));
    EXPECT_FALSE(parseToolbarLink("karvona://start?tab=" + std::string(65, 'a')));
    EXPECT_FALSE(parseToolbarLink("karvona://start?title=" + std::string(1025, 'x')));
}

TEST(ToolbarLinks, TheStopSwitchesSayWhichAndOnOrOff) {
    using Parameters = std::map<std::string, std::string>;
    struct Case {
        const char* link;
        std::optional<Parameters> parameters;
    } cases[] = {
        {"karvona://stopwhen?player=on", Parameters{{"player", "on"}}},
        {"karvona://stopwhen?silence=off&player=on", Parameters{{"player", "on"}, {"silence", "off"}}},
        {"karvona://stopwhen", std::nullopt},
        {"karvona://stopwhen?", std::nullopt},
        {"karvona://stopwhen?player=yes", std::nullopt},
        {"karvona://stopwhen?player=on&player=off", std::nullopt},
        {"karvona://stopwhen?tab=a", std::nullopt},
        {"karvona://start?player=on", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto request = parseToolbarLink(c.link);
        ASSERT_EQ(request.has_value(), c.parameters.has_value()) << c.link;
        if (!request) continue;
        EXPECT_EQ(request->command, ToolbarCommand::StopWhen) << c.link;
        EXPECT_EQ(request->parameters, *c.parameters) << c.link;
    }
}

TEST(ToolbarLinks, RawValuesAndDurations) {
    for (const char* raw : {"start", "stop", "open", "status", "duration0", "duration180", "duration600",
                            "duration1800", "duration3600", "duration7200", "stopwhen"}) {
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
    std::vector<ToolbarRequest> ran;
    queue.intake("karvona://start");
    queue.intake("karvona://nonsense");
    queue.intake("karvona://duration600");
    queue.intake("karvona://start?tab=t1");
    EXPECT_EQ(queue.pending().size(), 3u);
    EXPECT_TRUE(ran.empty());

    queue.installExecutor([&](const ToolbarRequest& r) { ran.push_back(r); });
    EXPECT_EQ(ran, (std::vector<ToolbarRequest>{{ToolbarCommand::Start, {}},
                                                {ToolbarCommand::Duration600, {}},
                                                {ToolbarCommand::Start, {{"tab", "t1"}}}}));
    EXPECT_TRUE(queue.pending().empty());

    queue.installExecutor([&](const ToolbarRequest&) { FAIL() << "installed twice"; });
    queue.intake("karvona://stop");
    EXPECT_EQ(ran.back().command, ToolbarCommand::Stop);
}

}  // namespace
}  // namespace karvona
