/*
 * Checks that a TrackMatcher turns an answer, an error, a time-out or a cancellation into exactly
 * one result, delivered on the main loop. A fake service holds the requests until the test answers
 * them, and a hand-driven loop supplies the clock, so the order and time of events are exact and
 * no test waits in real time. A test calls start() first, then answers, advances or cancels, and
 * finally runs the loop so that queued results arrive.
 */
#include <gtest/gtest.h>

#include <thread>

#include "identify/track_matcher.h"
#include "support/manual_main_loop.h"

namespace karvona::identify_tests {
namespace {

// Records requests and replies only when told to. It holds the delegates weakly, so it does not
// keep a matcher alive, which the last test depends on.
class FakeRecognitionService : public RecognitionService {
public:
    bool isIdentificationAvailable() const override { return true; }
    void match(const Signature& signature, std::weak_ptr<RecognitionDelegate> delegate) override {
        asked.push_back(signature);
        delegates.push_back(std::move(delegate));
    }
    // Answers the last request, as the service's thread would.
    void answer(const std::function<void(RecognitionDelegate&)>& call) {
        // Needs a request to have been made, since back() on an empty vector is undefined. A
        // delegate that is already gone is skipped.
        if (auto delegate = delegates.back().lock()) call(*delegate);
    }

    std::vector<Signature> asked;
    std::vector<std::weak_ptr<RecognitionDelegate>> delegates;
};

// The loop and the service are declared before the matcher that is created with them, so they are
// destroyed after it.
struct Matching {
    testing::ManualMainLoop loop;
    FakeRecognitionService service;
    std::shared_ptr<TrackMatcher> matcher = TrackMatcher::create(loop, service);
    std::vector<Json> results;
    std::vector<double> resultTimes;

    // The single landmark lets a test recognize the signature when it reaches the service. The
    // callback notes the loop's time beside the result and captures this, so the object must stay
    // in place while a result is due.
    void start() {
        Signature signature;
        signature.landmarks = {{0x1234, 3}};
        matcher->match(signature, 20, [this](Json result) {
            results.push_back(std::move(result));
            resultTimes.push_back(loop.monotonic());
        });
    }
};

// Links default to none, and the expected results of such items have no link members.
MediaItem item(std::optional<std::string> title, std::optional<std::string> artist, std::vector<std::string> genres,
               std::optional<std::string> store = {}, std::optional<std::string> web = {}) {
    return MediaItem{std::move(title), std::move(artist), std::move(genres), std::move(store), std::move(web)};
}

TEST(TrackMatcherTest, ReducesWhateverComesFirstToOneResult) {
    const Json timedOut{{"state", "unavailable"},
                        {"message", "Identification timed out. Your tags are unchanged; you can still export."}};
    const Json noMatch{{"state", "no-match"},
                       {"message",
                        "No match found. This music may not be in your music catalogue. Keep your own "
                        "tags and export normally."}};
    const Json cancelled{{"state", "cancelled"},
                         {"message", "Identification cancelled. Your information is unchanged."}};
    // Builds a script that answers with these items. They are captured by value because the script
    // runs long after this call has returned.
    auto found = [](std::vector<MediaItem> items) {
        return [items](Matching& run) { run.service.answer([&](RecognitionDelegate& d) { d.didFindMatch({items}); }); };
    };
    struct Case {
        const char* name;
        std::function<void(Matching&)> script;
        Json expected;
        // The loop's time in seconds at which the result must arrive, counted from start().
        double at;
    } cases[] = {
        {"first item has nothing", found({item({}, {}, {}), item("Other", "Band", {"Rock"})}),
         Json{{"state", "matched"}, {"suggestion", Json::object()}}, 0},
        {"first of two items with links and the first genre",
         found(
             {item("Song", "Singer", {"Jazz", "Blues"}, "https://beta.musicbrainz.org/a", "https://musicbrainz.org/b"),
              item("Other", "Band", {"Rock"})}),
         Json{{"state", "matched"},
              {"suggestion", {{"title", "Song"}, {"artist", "Singer"}, {"genre", "Jazz"}}},
              {"appleMusicURL", "https://beta.musicbrainz.org/a"},
              {"shazamURL", "https://musicbrainz.org/b"}},
         0},
        {"match without media items", found({}), Json{{"state", "no-match"}}, 0},
        {"no match",
         [](Matching& run) { run.service.answer([&](RecognitionDelegate& d) { d.didNotFindMatch({}, {}); }); }, noMatch,
         0},
        {"no match with an error",
         [](Matching& run) {
             run.service.answer([&](RecognitionDelegate& d) { d.didNotFindMatch({}, std::string("Disk on fire")); });
         },
         Json{{"state", "unavailable"},
              {"message", "Could not identify this audio: Disk on fire. Your tags are unchanged."}},
         0},
        {"silence until the time-out", [](Matching& run) { run.loop.advance(19.9); }, timedOut, 20},
        {"late answer after the time-out",
         [found](Matching& run) {
             // This brings the clock to 20 s and fires the time-out; the answer after it must not
             // add a second result.
             run.loop.advance(20);
             found({item("Late", {}, {})})(run);
         },
         timedOut, 20},
        {"time-out after an answer",
         [found](Matching& run) {
             run.loop.advance(5);
             found({item("Song", {}, {})})(run);
             // Goes on to 35 s, past the 20 s at which a time-out still pending would fire.
             run.loop.advance(30);
         },
         Json{{"state", "matched"}, {"suggestion", {{"title", "Song"}}}}, 5},
        {"cancelled while waiting, then answered",
         [found](Matching& run) {
             run.loop.advance(2);
             // The flag is set first, then the result is delivered. The matcher is waiting at this
             // point, so it takes the cancellation, and the answer that follows is dropped.
             run.matcher->setCancelled();
             run.matcher->deliver(cancellationResult());
             found({item("Song", {}, {})})(run);
         },
         cancelled, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Matching run;
        run.start();
        ASSERT_EQ(run.service.asked.size(), 1u);
        EXPECT_EQ(run.service.asked[0].landmarks, (std::vector<Landmark>{{0x1234, 3}}));
        c.script(run);
        // Runs what the script left queued and carries the clock past 20 s in each case, so a late
        // time-out or a second result would show. Queued answers run before the clock moves: one
        // given at 5 s is recorded at 5 s.
        run.loop.advance(40);
        ASSERT_EQ(run.results.size(), 1u);
        EXPECT_EQ(run.results[0], c.expected);
        EXPECT_DOUBLE_EQ(run.resultTimes[0], c.at);
        EXPECT_FALSE(run.matcher->isWaiting());
        EXPECT_EQ(run.loop.pendingTimers(), 0u) << "the time-out goes once a result is in";
    }
}

TEST(TrackMatcherTest, CancelledBeforeMatchingAnswersWithoutAskingTheService) {
    Matching run;
    run.matcher->setCancelled();
    run.matcher->deliver(cancellationResult());  // nothing is waiting yet: dropped
    // Gives the delivered result a chance to arrive, so the check for no results below also covers
    // it.
    run.loop.runUntilIdle();
    run.start();
    EXPECT_TRUE(run.results.empty()) << "answers on a later turn";
    run.loop.runUntilIdle();
    EXPECT_TRUE(run.service.asked.empty());
    ASSERT_EQ(run.results.size(), 1u);
    // The matcher makes this result itself; it has only the state, without the message that
    // cancellationResult() carries.
    EXPECT_EQ(run.results[0], (Json{{"state", "cancelled"}}));
    EXPECT_EQ(run.loop.pendingTimers(), 0u);
}

TEST(TrackMatcherTest, AnswerFromTheServiceThreadArrivesOnTheMainLoop) {
    Matching run;
    run.start();
    std::thread service(
        [&] { run.service.answer([](RecognitionDelegate& d) { d.didFindMatch({{item("Song", "Singer", {})}}); }); });
    // Once joined, the answer has been given completely and the results can be read without a
    // race. They are still empty because the answer is only queued for the loop.
    service.join();
    EXPECT_TRUE(run.results.empty()) << "never called from the service's thread";
    run.loop.runUntilIdle();
    ASSERT_EQ(run.results.size(), 1u);
    EXPECT_EQ(run.results[0]["suggestion"], (Json{{"title", "Song"}, {"artist", "Singer"}}));
}

TEST(TrackMatcherTest, AnswersForAMatcherThatIsGoneAreDropped) {
    Matching run;
    run.start();
    run.loop.advance(1);
    run.service.answer([&](RecognitionDelegate& d) { d.didNotFindMatch({}, {}); });
    // The answer is queued but has not run yet, and this drops the test's own reference to the
    // matcher.
    run.matcher.reset();  // the request replied elsewhere and dropped it
    run.loop.advance(30);
    EXPECT_TRUE(run.results.empty());
    // Neither the queued answer nor the time-out may keep the matcher alive, or this pointer would
    // still lock.
    EXPECT_TRUE(run.service.delegates[0].expired());
}

}  // namespace
}  // namespace karvona::identify_tests
