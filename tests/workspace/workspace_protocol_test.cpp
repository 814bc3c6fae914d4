// The table of page requests and their replies (tests/contract/
// workspace_protocol.json) run against the real controller. The page tests'
// fake native side runs the same table in node (tests/contract/
// fake_native.test.js), so neither can drift from it; the table's "about"
// describes its steps and matchers.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>

#include "common/temp_files.h"
#include "common/uuid.h"
#include "support/fake_http_transport.h"
#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

// Built from the source directory macro, so the table is found whatever directory the test runs
// in.
const fs::path kTable = fs::path(KARVONA_SOURCE_DIR) / "tests" / "contract" / "workspace_protocol.json";

// Parsed once, on the first call, and shared from then on. That first call comes from building the
// parameter list, outside any test body, so a bad table can't be reported here as a failure.
const Json& table() {
    static const Json parsed = [] {
        std::ifstream in(kTable);
        // With exceptions off, a missing or malformed file gives a discarded value, which is not
        // an object and so takes the fallback below.
        Json read = Json::parse(in, nullptr, false);
        // The fallback is a table of one row with a name and no "request". That row still becomes
        // a test, and its first assertion reports that the table could not be read; an empty list
        // would leave no row to fail.
        return read.is_object() && read["rows"].is_array() ? read : Json{{"rows", {Json{{"name", "unreadable"}}}}};
    }();
    return parsed;
}

// The value with every "#name" replaced by the table's fragment of that
// name; a fragment that is a list of steps is spliced into its list.
Json withFragments(const Json& value) {
    // Only values are looked at, not member names. The name is everything after the "#".
    if (value.is_string() && value.get_ref<const std::string&>().rfind('#', 0) == 0) {
        const Json& fragments = table().value("fragments", Json::object());
        const std::string name = value.get<std::string>().substr(1);
        // An unknown name leaves a marker object carrying that name in the row, where throwing
        // would break off the building of the parameter list.
        if (!fragments.contains(name)) return Json{{"unknown fragment", name}};
        // The fragment is expanded in turn, so fragments may use other fragments, but must not
        // lead back to themselves or this recursion has no end.
        return withFragments(fragments[name]);
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, member] : value.items()) out[key] = withFragments(member);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) {
            Json resolved = withFragments(element);
            // Splicing needs both a reference and a list behind it; a list written out in place
            // stays nested. With "#a" standing for [x, y], the list ["#a", [1, 2]] becomes [x, y,
            // [1, 2]].
            const bool steps = element.is_string() && resolved.is_array();
            if (steps)
                out.insert(out.end(), resolved.begin(), resolved.end());
            else
                out.push_back(std::move(resolved));
        }
        return out;
    }
    return value;
}

// Rows are expanded in full here, so the code that runs them meets no "#name".
std::vector<Json> rows() {
    std::vector<Json> out;
    for (const Json& row : table()["rows"]) out.push_back(withFragments(row));
    return out;
}

// Whether text matches pattern, where "*" stands for any run of characters
// and nothing else is special: fnmatch(3) would take the "?" and "[" of
// messages for wildcards too.
bool like(const std::string& pattern, const std::string& text) {
    // star is the place of the last "*" seen in the pattern, and resume is where in the text the
    // part after that "*" is being tried.
    std::size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        // Tested before plain equality, so that a "*" in the text can't use up the pattern's "*"
        // as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            // A mismatch lets the last "*" swallow one more character and tries again from there.
            // For "*ab" against "aab", the "b" fails on the second "a", resume goes from 0 to 1,
            // and "ab" then matches. Going back to an earlier "*" could gain nothing, so one saved
            // position is enough.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so what remains of the pattern may only be stars: "ab*" matches "ab",
    // "abc" does not.
    return p == pattern.size();
}

// Why actual does not match expected, or empty when it does.
std::string mismatch(const Json& expected, const Json& actual, const std::string& at = "reply") {
    // The path grows with each level of recursion, as in "reply.items.0.name", so a message points
    // at the exact value that differs.
    auto differs = [&] { return at + ": expected " + expected.dump() + ", got " + actual.dump(); };
    if (expected.is_string()) {
        // A string that is none of these matchers falls through to the plain comparison at the
        // end.
        const std::string& e = expected.get_ref<const std::string&>();
        if (e == "<any>") return {};
        if (e == "<string>") return actual.is_string() ? "" : differs();
        if (e == "<number>") return actual.is_number() ? "" : differs();
        if (e == "<boolean>") return actual.is_boolean() ? "" : differs();
        if (e == "<array>") return actual.is_array() ? "" : differs();
        if (e == "<object>") return actual.is_object() ? "" : differs();
        if (e == "<uuid>") return actual.is_string() && isValidUUID(actual.get<std::string>()) ? "" : differs();
    }
    // "$like" counts as a matcher only when it is the sole member; beside other members it is
    // compared as an ordinary key.
    if (expected.is_object() && expected.size() == 1 && expected.contains("$like"))
        return actual.is_string() && like(expected["$like"], actual.get<std::string>()) ? "" : differs();
    if (expected.is_object()) {
        if (!actual.is_object()) return differs();
        for (const auto& [key, value] : expected.items()) {
            // This has to come before the indexing below, because a const Json must not be indexed
            // by a key it lacks.
            if (!actual.contains(key)) return at + "." + key + ": missing";
            if (auto why = mismatch(value, actual[key], at + "." + key); !why.empty()) return why;
        }
        // Objects must agree in both directions: a member added to a reply fails its row until the
        // table lists it.
        for (const auto& [key, value] : actual.items())
            if (!expected.contains(key)) return at + "." + key + ": not expected, got " + value.dump();
        return {};
    }
    // Lists match by position and length; there is no matcher for a partial list.
    if (expected.is_array()) {
        if (!actual.is_array() || actual.size() != expected.size()) return differs();
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (auto why = mismatch(expected[i], actual[i], at + "." + std::to_string(i)); !why.empty()) return why;
        return {};
    }
    return expected == actual ? "" : differs();
}

// Long lists (envelopes) cut to their length, for printing.
Json shortened(const Json& value) {
    // Nine elements become the text "array of 9" in angle brackets, while eight are still printed
    // in full.
    if (value.is_array() && value.size() > 8) return "<array of " + std::to_string(value.size()) + ">";
    if (!value.is_structured()) return value;
    Json out = value;
    for (auto& member : out) member = shortened(member);
    return out;
}

// The name is sought with its quotes, as the script writes it. A script with none of the three
// names is returned whole, so it shows up in full when the events are compared.
std::string eventName(const std::string& script) {
    for (const char* name : {"karvonachange", "karvonalibrarychange", "karvonameter"})
        if (script.find(std::string("'") + name + "'") != std::string::npos) return name;
    return script;
}

// Runs one row per test. The framework builds a new fixture for each, so saved and held replies,
// the dialog setting and the controller don't carry over from row to row.
class WorkspaceProtocolTest : public ViewControllerTest, public ::testing::WithParamInterface<Json> {
protected:
    // The schedule and autostart paths point under dir, so a row that writes them leaves the
    // user's own configuration alone.
    void SetUp() override {
        auto env = environment();
        env.onlineLookup = &lookups;
        env.scheduleFile = dir.path() / "config" / "karvona" / "schedules.json";
        env.autostartFile = dir.path() / "config" / "autostart" / "app.karvona.Karvona.desktop";
        env.program = "/usr/bin/karvona";
        makeController(std::move(env));
    }
    // The controller goes before the lookup service it uses.
    void TearDown() override { controller.reset(); }

    // "$name.member.0" names a value of a saved reply; every other value is itself.
    Json resolve(const Json& value) const {
        // "$s.tracks.1" splits into s, tracks and 1: the reply saved as s, its member tracks, then
        // the element at index 1.
        if (value.is_string() && value.get_ref<const std::string&>().rfind('$', 0) == 0) {
            std::string path = value.get<std::string>().substr(1);
            std::vector<std::string> parts;
            for (std::size_t at = 0;;) {
                auto dot = path.find('.', at);
                // For the last part dot is npos, and the huge length that results simply takes the
                // rest of the string.
                parts.push_back(path.substr(at, dot - at));
                if (dot == std::string::npos) break;
                at = dot + 1;
            }
            auto found = saved.find(parts[0]);
            if (found == saved.end()) {
                // An assertion that returns can't be used in a function with a result, so the
                // failure is recorded and null takes the value's place.
                ADD_FAILURE() << "nothing saved as " << parts[0];
                return nullptr;
            }
            Json current = found->second;
            // A part is read as an index when the value reached so far is a list, otherwise as a
            // key. at() throws on a missing member or index, so a wrong path can't pass as null.
            for (std::size_t i = 1; i < parts.size(); ++i)
                current = current.is_array() ? current.at(std::stoul(parts[i])) : current.at(parts[i]);
            return current;
        }
        // A "$like" object is passed on untouched, so a pattern that starts with "$" isn't taken
        // for a reference.
        if (value.is_object() && !value.contains("$like")) {
            Json out = Json::object();
            for (const auto& [key, member] : value.items()) out[key] = resolve(member);
            return out;
        }
        if (value.is_array()) {
            Json out = Json::array();
            for (const Json& element : value) out.push_back(resolve(element));
            return out;
        }
        return value;
    }

    // Settles the loop; a save or folder dialog is answered as the world says.
    void settleAll() {
        settle();
        // Answering a dialog can set off more work, which may open another, so this settles and
        // looks again until none is pending.
        while (saveDialog.pending || folderDialog.pending) {
            // The counter gives each export of a row its own file: export-1, then export-2.
            if (saveDialog.pending)
                saveDialog.answer(dismissDialog ? std::nullopt
                                                : std::optional(dir.path() / ("export-" + std::to_string(++exports))));
            if (folderDialog.pending)
                folderDialog.answer(dismissDialog ? std::nullopt : std::optional(dir.path() / "chosen"));
            settle();
        }
    }

    // The request as the page's text, through the same reading as the web
    // view's; {"$deep": n} is a status request nested n levels deep.
    std::shared_ptr<Reply> send(const Json& request) {
        std::string text = resolve(request).dump();
        if (request.is_object() && request.contains("$deep")) {
            // The outer object is the first level, so n - 1 lists go inside it: 3 gives
            // "nested":[[]]. n must be at least 1, as the subtraction is unsigned.
            const std::size_t levels = request["$deep"].get<std::size_t>() - 1;
            text = R"({"type":"status","nested":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
        }
        auto body = scriptMessageBody(text);
        // A refused text doesn't reach the controller. The refusal is put in the form of a reply
        // that came once, so that check treats it like an error from the controller.
        if (auto* refusal = std::get_if<ScriptError>(&body)) {
            auto reply = std::make_shared<Reply>();
            reply->error = refusal->message;
            reply->calls = 1;
            return reply;
        }
        auto reply = begin(std::get<Json>(std::move(body)));
        settleAll();
        // Listings, documents and the library's size are read on the workers; to the page it is
        // just a later reply.
        static const std::set<std::string> kOnWorkers = {"list",          "get",    "update",
                                                         "set-track-art", "delete", "library-storage"};
        // Other requests left without a reply are not helped along here, so a row can hold one and
        // finish it with the "background" step. The type is read from the text again because body
        // has been moved from.
        if (reply->calls == 0 &&
            kOnWorkers.count(stringMember(std::get<Json>(scriptMessageBody(text)), "type").value_or(""))) {
            runBackgroundJobs();
            settleAll();
        }
        return reply;
    }

    // Changes the surroundings of a row rather than asking for something. The two flags set here
    // are not set back by another step, so they last for the rest of the row.
    void world(const std::string& what) {
        if (what == "recording") {
            // Sent like a page request; the state is asserted because the steps that follow would
            // mean little without a running recording.
            send(Json{{"type", "start"}});
            ASSERT_EQ(controller->state(), "recording");
        } else if (what == "background") {
            while (!backgroundJobs.empty()) runBackgroundJobs();
            settleAll();
        } else if (what == "identification-unavailable") {
            recognition.available = false;
        } else if (what == "dismiss-save-dialog") {
            dismissDialog = true;
        } else {
            FAIL() << "unknown world step " << what;
        }
    }

    // Called for held replies too, so no reply at all is accepted here unless the step expects a
    // "reply" or an "error".
    void check(const Json& step, const Reply& reply, const std::string& where) {
        EXPECT_LE(reply.calls, 1) << where << ": more than one reply";
        // What the controller answered, for writing a new row.
        if (std::getenv("KARVONA_CONTRACT_PRINT")) {
            std::cerr << where << " => "
                      << (reply.value ? shortened(*reply.value).dump() : "error " + reply.error.value_or("(none)"))
                      << (reply.code.empty() ? "" : " code " + reply.code) << "\n";
        }
        if (step.contains("reply")) {
            // These two assertions return before the value is dereferenced below.
            ASSERT_EQ(reply.calls, 1) << where << ": no reply";
            ASSERT_TRUE(reply.value) << where << ": failed with " << reply.error.value_or("") << " (" << reply.code
                                     << ")";
            // The expectation is resolved as well, so a row can demand the very id that an earlier
            // reply gave.
            std::string why = mismatch(resolve(step["reply"]), *reply.value);
            EXPECT_TRUE(why.empty()) << where << ": " << why;
        }
        if (step.contains("error")) {
            ASSERT_EQ(reply.calls, 1) << where << ": no reply";
            ASSERT_TRUE(reply.error) << where << ": answered " << reply.value.value_or(Json()).dump();
            const Json& expected = step["error"];
            // An "error" in the table must have a "message", which may be a matcher such as
            // "$like". "code" may be left out, and the reply's code must then be empty.
            std::string why = mismatch(resolve(expected["message"]), *reply.error, "error.message");
            EXPECT_TRUE(why.empty()) << where << ": " << why;
            EXPECT_EQ(reply.code, expected.value("code", "")) << where << ": error.code";
        }
    }

    // Carries out one step: a change of the world, a look at a held reply, or a request sent with
    // or without the demand for an immediate answer. A fatal assertion leaves only this step, and
    // the row goes on with the next.
    void run(const Json& step, const std::string& where) {
        if (step.contains("world")) return world(step["world"]);
        // Counted before sending, so that only scripts run during this step count as its events.
        const std::size_t scriptsBefore = web->scripts.size();
        std::shared_ptr<Reply> reply;
        if (step.contains("held")) {
            auto found = held.find(step["held"]);
            ASSERT_NE(found, held.end()) << where << ": nothing held as " << step["held"];
            reply = found->second;
        } else if (step.contains("hold")) {
            // The reply may come at once or later: a row checks it with "held".
            reply = send(step["hold"]);
            // The pointer is shared with whoever answers later, so a reply that arrives in a later
            // step is seen through this entry.
            held[step.value("as", "held")] = reply;
        } else {
            reply = send(step["send"]);
            EXPECT_EQ(reply->calls, 1) << where << ": no reply";
            // A step that states no expectation must still succeed; otherwise a failed preparation
            // would surface only as a puzzling error further on.
            if (!step.contains("error") && !step.contains("reply") && !reply->value)
                ADD_FAILURE() << where << ": failed with " << reply->error.value_or("");
        }
        // Saved before the check, so the step's own expectation can refer to it. A held request
        // with no answer yet saves nothing; the "held" step can name it once it has come.
        if (step.contains("as") && reply->value) saved[step["as"]] = *reply->value;
        check(step, *reply, where);
        // Order and repeats don't count: three karvonameter scripts and one karvonachange equal a
        // list naming each once. An empty list demands that no script was run.
        if (step.contains("events")) {
            std::vector<std::string> seen;
            for (std::size_t i = scriptsBefore; i < web->scripts.size(); ++i) {
                std::string name = eventName(web->scripts[i]);
                if (std::find(seen.begin(), seen.end(), name) == seen.end()) seen.push_back(name);
            }
            std::vector<std::string> expected = step["events"];
            std::sort(seen.begin(), seen.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(seen, expected) << where << ": events";
        }
    }

    // Declared before lookups, which is built with it, and so destroyed after it.
    FakeHttpTransport transport{loop};
    OnlineLookupService lookups{loop, transport, dir.path() / "cache"};
    std::map<std::string, Json> saved;
    // Replies by the name of their "hold" step, answered or not; saved has only the values of
    // answered ones.
    std::map<std::string, std::shared_ptr<Reply>> held;
    bool dismissDialog = false;
    int exports = 0;
};

TEST_P(WorkspaceProtocolTest, Row) {
    const Json& row = GetParam();
    ASSERT_TRUE(row.contains("request")) << "the table " << kTable << " could not be read";
    const std::string name = row.value("name", "");
    int index = 0;
    // "given" may be a single step or a list of them; a single one is wrapped so the loop serves
    // both.
    const Json given = row.value("given", Json::array());
    for (const Json& step : given.is_array() ? given : Json::array({given}))
        run(step, name + ", given step " + std::to_string(++index));
    // The row itself is run as a step, with its "request" as "send", so its own "reply", "error",
    // "as" and "events" are handled by the same code.
    Json main = row;
    main["send"] = row["request"];
    run(main, name);
    index = 0;
    for (const Json& step : row.value("then", Json::array()))
        run(step, name + ", then step " + std::to_string(++index));
}

// Test names may hold only letters, digits and underscores, so "list: empty" becomes
// "list__empty". Different names can thus end up the same, which the last test checks for. The
// cast is needed because isalnum is undefined for negative values.
std::string rowName(const ::testing::TestParamInfo<Json>& info) {
    std::string name;
    for (char c : info.param.value("name", "row")) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Each row is a test of its own and can be run alone with a filter such as
// Table/WorkspaceProtocolTest.Row/list__empty.
INSTANTIATE_TEST_SUITE_P(Table, WorkspaceProtocolTest, ::testing::ValuesIn(rows()), rowName);

// A request the app serves without a row in the table, or a section in the
// protocol's description, is a request the page's fake can get wrong unseen.
TEST_F(ViewControllerTest, EveryServedRequestHasARowAndADescription) {
    makeController();
    std::set<std::string> names, asked;
    for (const Json& row : rows()) {
        // Compared in the form rowName gives them, since that is what has to be unique among the
        // tests.
        EXPECT_TRUE(names.insert(rowName({row, 0})).second) << "two rows are named " << row.value("name", "");
        // Only a row's main request counts as coverage; types used just in "given" or "then" steps
        // do not.
        if (auto type = stringMember(row.value("request", Json()), "type")) asked.insert(*type);
    }
    const std::string doc = readWholeFile(fs::path(KARVONA_SOURCE_DIR) / "docs" / "workspace-protocol.md");
    // A description is a third-level heading with the name in backticks, for requests and events
    // alike.
    auto described = [&doc](const std::string& name) { return doc.find("### `" + name + "`") != std::string::npos; };
    for (const std::string& type : controller->requestTypes()) {
        EXPECT_TRUE(asked.count(type)) << "no row of " << kTable << " asks " << type;
        EXPECT_TRUE(described(type)) << "docs/workspace-protocol.md has no section " << type;
    }
    // The events, as the controller's sources dispatch them.
    std::set<std::string> events;
    const std::string dispatch = "dispatchEvent(new ";
    // Only .cpp files directly in this directory are read, not those in subdirectories.
    for (const auto& entry : fs::directory_iterator(fs::path(KARVONA_SOURCE_DIR) / "workspace")) {
        if (entry.path().extension() != ".cpp") continue;
        const std::string source = readWholeFile(entry.path());
        // The first quoted word after each dispatch is taken as the event's name.
        for (auto at = source.find(dispatch); at != std::string::npos; at = source.find(dispatch, at + 1)) {
            const auto open = source.find('\'', at);
            const auto close = source.find('\'', open + 1);
            if (close != std::string::npos) events.insert(source.substr(open + 1, close - open - 1));
        }
    }
    // Without this, a scan that found nothing would leave the loop below empty and the test would
    // pass.
    EXPECT_TRUE(events.count("karvonachange") && events.count("karvonameter")) << "the scan missed events";
    for (const std::string& event : events)
        EXPECT_TRUE(described(event)) << "docs/workspace-protocol.md has no section " << event;
}

}  // namespace
}  // namespace karvona
