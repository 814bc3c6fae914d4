/*
 * Exercises the identifier, JSON, worker pool and keyed queue helpers through their public
 * functions. Tables of cases pin down the value rules, with the failing input printed beside a
 * mismatch. The threaded tests put the pool in an inner block and read the results after it,
 * because leaving the block is what waits for the tasks. The queue is tested twice: on a real
 * pool, where an overlap could show, and with a plain list of jobs drained by hand, where the
 * order is repeatable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/json_helpers.h"
#include "common/keyed_queue.h"
#include "common/uuid.h"
#include "common/worker_pool.h"

namespace karvona {
namespace {

TEST(UUID, NewIdentifiersAreUpperCaseVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = newUUID();
        // This one asserts, since the lines below index characters 14 and 19 and a shorter string
        // would be read past its end.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_TRUE(isValidUUID(id));
        EXPECT_EQ(id[14], '4');
        // With groups of 8-4-4-4-12, index 14 opens the third group and holds the version, and
        // index 19 opens the fourth. The variant's top two bits are 10, which leaves 8, 9, A or B.
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so a single repeat would leave 199.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(UUID, ParsingAcceptsEitherCaseAndRejectsMalformedText) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0f8fad5b-D9CB-469f-a165-70867728950E", true},
        {"0F8FAD5BD9CB469FA16570867728950E", false},
        {"0F8FAD5B-D9CB-469F-A165-70867728950", false},
        {"0F8FAD5B-D9CB-469F-A165-70867728950EE", false},
        {"0F8FAD5B_D9CB-469F-A165-70867728950E", false},
        {"0G8FAD5B-D9CB-469F-A165-70867728950E", false},
        {"{0F8FAD5B-D9CB-469F-A165-70867728950}", false},
        {"abc", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUUID(c.text), c.valid) << c.text;
    // Two spellings of one identifier must parse to equal values, so letter case cannot make them
    // look like different ones.
    EXPECT_EQ(parseUUID("0f8fad5b-d9cb-469f-a165-70867728950e"), parseUUID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
}

TEST(JSONHelpers, TypedReadsTreatOtherTypesAsAbsent) {
    Json object = Json::parse(R"({"s":"x","i":128,"f":128.0,"half":12.5,"b":true,"n":null,
                                  "o":{},"a":[],"big":1e300,"neg":-3,"u":18446744073709551615})");
    EXPECT_EQ(stringMember(object, "s"), "x");
    // A number is not turned into text. The caller gets the same empty result as for a missing
    // member and cannot tell the two apart.
    EXPECT_EQ(stringMember(object, "i"), std::nullopt);
    EXPECT_EQ(stringMember(object, "missing"), std::nullopt);

    // An integer is accepted by value, not by spelling: 128.0 reads as 128, while 12.5 has a
    // fraction and is refused. 1e300 and 18446744073709551615 (2^64 - 1) exceed a signed 64-bit
    // integer and must come back empty rather than wrapped, the latter to -1. A boolean does not
    // count as 0 or 1.
    struct Case {
        const char* key;
        std::optional<std::int64_t> integer;
    } cases[] = {{"i", 128},          {"f", 128},          {"half", std::nullopt}, {"b", std::nullopt},
                 {"n", std::nullopt}, {"s", std::nullopt}, {"big", std::nullopt},  {"neg", -3},
                 {"u", std::nullopt}, {"o", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(integerMember(object, c.key), c.integer) << c.key;

    EXPECT_EQ(numberMember(object, "half"), 12.5);
    EXPECT_EQ(numberMember(object, "b"), std::nullopt);
    EXPECT_NE(objectMember(object, "o"), nullptr);
    EXPECT_EQ(objectMember(object, "a"), nullptr);
    // A root that is not an object has no members, so the read gives an empty result instead of
    // throwing.
    EXPECT_EQ(stringMember(Json::array({"x"}), "0"), std::nullopt);
}

TEST(JSONHelpers, EnvelopeRemovalTouchesOnlyThatMemberOfEachElement) {
    Json list = Json::parse(R"([{"id":"a","envelope":[1,2],"title":"t"},{"id":"b"},7])");
    // The bare 7 has no members to remove and must pass through, as must the element without an
    // envelope.
    EXPECT_EQ(withoutEnvelopes(list), Json::parse(R"([{"id":"a","title":"t"},{"id":"b"},7])"));
}

TEST(JSONHelpers, NullRemovalRecursesThroughObjectsAndArraysOfObjects) {
    Json status = Json::parse(R"({"ok":true,"error":null,
        "session":{"durationLimitSeconds":null,"id":"x","nested":{"gone":null,"kept":0}},
        "list":[{"a":null,"b":1},null,[null]]})");
    // Only object members are dropped. A null that is itself an array element stays, which keeps
    // the positions of its neighbours, and 0 is a value, not an absence.
    EXPECT_EQ(withoutNulls(status), Json::parse(R"({"ok":true,
        "session":{"id":"x","nested":{"kept":0}},
        "list":[{"b":1},null,[null]]})"));
}

TEST(JSONHelpers, CompactTextHasSortedMembersAndNoWhitespace) {
    Json object{{"zeta", 1}, {"alpha", Json{{"b", 2}, {"a", "x y"}}}};
    // The members go in with zeta first and come out sorted at both levels. The space in "x y"
    // survives because it belongs to a string.
    EXPECT_EQ(compactJSON(object), R"({"alpha":{"a":"x y","b":2},"zeta":1})");
}

// Repeats the opening text, adds the inner value and closes as often: nested(2) gives [[0]]. An
// opening that holds two brackets adds two levels per repetition, so half the limit is enough to
// reach it.
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "0") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(JSONHelpers, NestingDeeperThanTheLimitIsRefusedBeforeParsing) {
    const std::size_t limit = kJsonNestingLimit;
    // The check has to follow strings and escapes as JSON does. In the backslash case the string
    // holds one escaped backslash and ends at the next quote, so the brackets after it count, and
    // with the outer array they come to one more than the limit.
    struct Case {
        const char* what;
        std::string text;
        bool tooDeep;
    } cases[] = {
        {"arrays at the limit", nested(limit), false},
        {"arrays one deeper", nested(limit + 1), true},
        {"objects one deeper", nested(limit + 1, "{\"a\":", "}"), true},
        {"objects and arrays mixed at the limit", nested(limit / 2, "{\"a\":[", "]}"), false},
        {"a hundred thousand levels", nested(100000, "{\"settings\":", "}"), true},
        {"brackets inside strings do not count", "[\"" + std::string(2000, '[') + "\"]", false},
        {"escaped quotes keep the string open", "[\"\\\"" + std::string(2000, '{') + "\"]", false},
        {"an escaped backslash ends before the quote", "[\"\\\\\"," + nested(limit) + "]", true},
        {"stray closers do not lend depth", std::string(600, ']') + nested(limit), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nestsDeeperThan(c.text), c.tooDeep) << c.what;
        if (c.tooDeep) {
            // The exception type matters here: an ordinary syntax error would not satisfy this
            // line.
            EXPECT_THROW(parseBoundedJSON(c.text), JsonNestingError) << c.what;
        } else if (!c.text.starts_with("]")) {
            // Text that starts with a closing bracket is not JSON and would throw for that reason,
            // so it is left out. Writing the value back shows that the accepted depth can be
            // walked as well as parsed.
            EXPECT_NO_THROW(parseBoundedJSON(c.text).dump()) << c.what;
        }
    }
    EXPECT_STREQ(JsonNestingError().what(), "it nests arrays or objects more than 512 levels deep");
}

TEST(WorkerPool, RunsEveryQueuedTaskOnItsOwnThreadsBeforeItEnds) {
    std::atomic<int> ran{0};
    std::mutex lock;
    std::set<std::thread::id> threads;
    {
        // The tasks refer to the counter, mutex and set by reference. Those are declared outside
        // the block and so outlive the pool's threads.
        WorkerPool pool("test", 2);
        for (int i = 0; i < 200; ++i)
            pool.run([&] {
                ++ran;
                std::lock_guard guard(lock);
                threads.insert(std::this_thread::get_id());
            });
    }
    EXPECT_EQ(ran, 200);
    // An upper bound, because one quick thread may take all the tasks.
    EXPECT_LE(threads.size(), 2u);
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

// One key's tasks run one at a time in their order, also when a task queues
// another of its key; different keys run side by side on the pool.
TEST(KeyedQueue, EachKeysTasksRunInOrderAndOneAtATime) {
    std::mutex lock;
    std::map<std::string, std::vector<int>> seen;
    std::map<std::string, int> running;
    std::atomic<bool> overlapped{false};
    {
        WorkerPool pool("test", 4);
        // Declared after the pool and so destroyed before it, which keeps the pool there to take
        // jobs for as long as the queue exists.
        KeyedQueue queue([&](std::function<void()> job) { pool.run(std::move(job)); });
        auto task = [&](const std::string& key, int n) {
            // Key and number are copied, since the arguments are gone when the task runs.
            return [&, key, n] {
                {
                    // The lock is released before the yield. Held throughout, it would itself keep
                    // tasks apart and hide the overlap that the count is meant to catch.
                    std::lock_guard guard(lock);
                    if (++running[key] > 1) overlapped = true;
                    seen[key].push_back(n);
                }
                std::this_thread::yield();
                std::lock_guard guard(lock);
                --running[key];
            };
        };
        // Multiples of three go to "a" (0, 3, 6) and the rest to "b" (1, 2, 4, 5), interleaving
        // 100 tasks with 200.
        for (int n = 0; n < 300; ++n) queue.run(n % 3 == 0 ? "a" : "b", task(n % 3 == 0 ? "a" : "b", n));
        // Queued from within a task of the key, it runs after it.
        queue.run("c", [&] {
            // Queued before the outer task records its 1, so running it at once could give 2, 1
            // instead of the expected 1, 2.
            queue.run("c", task("c", 2));
            task("c", 1)();
        });
        queue.run("d", [] { throw std::runtime_error("a failing task"); });
        queue.run("d", task("d", 1));
    }
    EXPECT_FALSE(overlapped);
    std::vector<int> a, b;
    for (int n = 0; n < 300; ++n) (n % 3 == 0 ? a : b).push_back(n);
    EXPECT_EQ(seen["a"], a);
    EXPECT_EQ(seen["b"], b);
    EXPECT_EQ(seen["c"], (std::vector<int>{1, 2}));
    EXPECT_EQ(seen["d"], std::vector<int>{1}) << "a task that throws does not stop the next";

    // Without a runner the tasks run on the queuing thread.
    std::vector<int> inline_;
    KeyedQueue direct({});
    direct.run("x", [&] { inline_.push_back(1); });
    // Read with no waiting, so the task must have finished before run returned.
    EXPECT_EQ(inline_, std::vector<int>{1});
}

// A task run alone waits for every key's earlier tasks and holds the later
// ones, of every key, until it says it is finished; the order holds across
// several of them.
TEST(KeyedQueue, ATaskRunAloneComesBetweenTheTasksBeforeAndAfterIt) {
    std::vector<std::function<void()>> jobs;
    // Handed-over jobs wait in the list until runJobs, so its size shows what the queue has
    // released.
    KeyedQueue queue([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
    std::vector<std::string> order;
    auto note = [&](std::string what) { return [&order, what] { order.push_back(what); }; };
    auto runJobs = [&] {
        while (!jobs.empty()) {
            // The job is moved out and erased before it is called, because running it can add to
            // the list and move the elements.
            auto job = std::move(jobs.front());
            jobs.erase(jobs.begin());
            job();
        }
    };
    // Holding on to the callback keeps the lone task unfinished after its function has returned.
    std::function<void()> finishClear;
    queue.run("a", note("a1"));
    queue.run("b", note("b1"));
    queue.runAlone([&](std::function<void()> finished) {
        order.push_back("clear");
        finishClear = std::move(finished);
    });
    queue.run("a", note("a2"));
    queue.run("c", note("c1"));
    queue.runAlone([&](std::function<void()> finished) {
        order.push_back("second");
        finished();
        finished();  // a second call changes nothing
    });
    queue.run("a", note("a3"));
    runJobs();
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "clear"}));
    ASSERT_TRUE(finishClear);
    EXPECT_TRUE(jobs.empty()) << "what came after waits";

    finishClear();
    EXPECT_EQ(jobs.size(), 2u) << "a2 and c1 side by side";
    runJobs();
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "clear", "a2", "c1", "second", "a3"}));

    // With nothing queued it runs at once; one that throws still lets the
    // next ones go.
    order.clear();
    // It throws without calling its callback, so the queue itself has to count it as finished for
    // a4 to run.
    queue.runAlone([](std::function<void()>) { throw std::runtime_error("a failing task"); });
    queue.run("a", note("a4"));
    runJobs();
    EXPECT_EQ(order, std::vector<std::string>{"a4"});
}

}  // namespace
}  // namespace karvona
