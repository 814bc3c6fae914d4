/*
 * Drives the controller the way its page does: a JSON message with a type and the address of the
 * sending frame goes in, and a reply with a value or an error comes back on a later turn of the
 * loop. request sees the reply through, while begin leaves it open so that a test can look at what
 * is still queued. Document work runs as worker jobs, which move on when runBackgroundJobs is
 * called. Fakes for the settings store, the capture service, the desktop and the web view let
 * tests arrange outside conditions and read the effects.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

namespace fs = std::filesystem;
using namespace karvona::testing;

TEST_F(ViewControllerTest, MessagesFromAnythingButTheWorkspacePageAreRefused) {
    makeController();
    // The first five cases pair a valid message with a wrong sender, the other seven a right
    // sender with a wrong body. With one flaw per case, a reply that gets through points to the
    // check that let it pass.
    struct Case {
        const char* name;
        Json body;
        bool mainFrame;
        std::string frame;
    } cases[] = {
        {"subframe", Json{{"type", "status"}}, false, pageURL()},
        {"other local file", Json{{"type", "status"}}, true, fileURL(dir.path() / "share" / "Flow" / "other.html")},
        {"web page", Json{{"type", "status"}}, true, "https://example.com/Flow/editor.html"},
        {"empty frame URL", Json{{"type", "status"}}, true, ""},
        {"page with a query", Json{{"type", "status"}}, true, pageURL() + "?x=1"},
        {"array body", Json::array({"status"}), true, pageURL()},
        {"string body", Json("status"), true, pageURL()},
        {"null body", Json(nullptr), true, pageURL()},
        {"no type", Json{{"kind", "status"}}, true, pageURL()},
        {"numeric type", Json{{"type", 1}}, true, pageURL()},
        {"other case", Json{{"type", "Status"}}, true, pageURL()},
        {"unknown type", Json{{"type", "explode"}}, true, pageURL()},
    };
    for (const auto& c : cases) {
        Reply reply = post(c.body, c.mainFrame, c.frame);
        // One text answers all the cases, so the reply does not tell the sender which check
        // failed.
        EXPECT_EQ(reply.error, kUnsupported) << c.name;
        EXPECT_FALSE(reply.value.has_value()) << c.name;
    }
}

TEST_F(ViewControllerTest, ThePageURLIsComparedInStandardForm) {
    makeController();
    std::string page = pageURL();
    // Leaves the Flow folder and enters it again, so it equals the page's address once the path is
    // normalised.
    std::string dotted = fileURL(dir.path() / "share" / "Flow" / ".." / "Flow" / "editor.html");
    std::string localhost = "file://localhost" + page.substr(7);
    for (const auto& frame : {page, dotted, localhost}) {
        Reply reply = post(Json{{"type", "status"}}, true, frame);
        ASSERT_TRUE(reply.value) << frame;
        EXPECT_EQ((*reply.value)["state"], "idle");
    }
}

// The page learns the user's language from its address: the first one it has
// a catalogue of, with the locale of numbers and dates; requests come from
// that address and no other.
TEST_F(ViewControllerTest, ThePageIsLoadedInTheFirstLanguageItHasACatalogueOf) {
    fs::create_directories(dir.path() / "share" / "Flow" / "locale");
    // Must exist before the controller is made, because the page's address is settled when it
    // loads. French has no catalogue here, so German is the first match although it stands later
    // in the list.
    writeTextFile(dir.path() / "share" / "Flow" / "locale" / "de.js", "export const messages = {};");
    auto env = environment();
    env.languages = {"fr_FR", "fr", "de_AT", "de"};
    env.formatLocale = "de-AT";
    makeController(std::move(env));
    ASSERT_EQ(web->loads.size(), 1u);
    // The catalogue and the locale are chosen separately, so Austrian formats go with the general
    // German texts.
    EXPECT_EQ(web->loads[0].first, pageURL() + "?lang=de&locale=de-AT");
    EXPECT_TRUE(post(Json{{"type", "status"}}, true, pageURL() + "?lang=de&locale=de-AT").value);
    // The query is part of the comparison. Here even the plain page address is refused, since the
    // page was loaded with one.
    EXPECT_EQ(post(Json{{"type", "status"}}, true, pageURL()).error, kUnsupported);

    // Nothing of the environment reaches the address but plain names.
    auto odd = environment();
    odd.languages = {"de&x=1", "en"};
    // In an address, & would begin another parameter and # a fragment. Neither odd name is passed
    // on and "en" has no catalogue, so the address ends up without a query.
    odd.formatLocale = "de-DE#x";
    makeController(std::move(odd));
    EXPECT_EQ(web->loads.back().first, pageURL());
}

TEST_F(ViewControllerTest, RepliesArriveOnALaterTurnOfTheLoop) {
    makeController();
    int calls = 0;
    // Sent straight to the controller instead of through request, which would turn the loop before
    // the first check. The callback refers to calls, so the loop has to run while that variable
    // still exists.
    controller->didReceiveScriptMessage(ScriptMessage{Json{{"type", "status"}}, true, pageURL()},
                                        [&](std::optional<ReplyValue>, std::optional<ScriptError>) { ++calls; });
    EXPECT_EQ(calls, 0);
    loop.runUntilIdle();
    EXPECT_EQ(calls, 1);
}

TEST_F(ViewControllerTest, StatusAndPreferencesReplies) {
    // Stored before the controller is made. The replies below show it for m4a, while the other two
    // formats keep their default of 128.
    store.integers["exportBitrate.m4a"] = 256;
    makeController();
    // The offered choices ride along with the stored values.
    auto stored = [](Json reply) {
        // The choices are checked here and then erased, together with stopWhen and whenStopped, so
        // that the rest can be compared as one value.
        EXPECT_EQ(reply["preferences"]["choices"], Preferences::choices());
        for (const char* handsFree : {"choices", "stopWhen", "whenStopped"}) reply["preferences"].erase(handsFree);
        return reply;
    };
    EXPECT_EQ(stored(*request("status").value), Json::parse(R"({"ok":true,"state":"idle","error":"","errorCode":"",
        "exporting":false,"preferences":{"selectedSeconds":0,"exportBitrates":{"mp3":128,"m4a":256,"opus":128}}})"));
    EXPECT_EQ(stored(*request("preferences").value), Json::parse(R"({"ok":true,
        "preferences":{"selectedSeconds":0,"exportBitrates":{"mp3":128,"m4a":256,"opus":128}}})"));
}

TEST_F(ViewControllerTest, TheSourcePickerListsWhatRunsAndSavesTheChoice) {
    makeController();
    // Chromium is added last but listed ahead of Firefox, so the reply does not keep the capture
    // order. It runs without playing, which is why the two flags differ in its entry.
    capture.content.applications.push_back(FakeCaptureService::client({"", "chromium", "Chromium", ""}, 8));
    capture.content.applications.back().iconName = "chromium-browser";
    Reply reply = request("sources");
    ASSERT_TRUE(reply.value) << reply.error.value_or("");
    EXPECT_EQ(*reply.value, Json::parse(R"json({"ok":true,"selected":"","sources":[
        {"id":"","name":"Any browser (automatic)","automatic":true,"browser":false,"running":true,"playing":true,
         "selected":true},
        {"id":"chromium","name":"Chromium","icon":"chromium-browser","automatic":false,"browser":true,
         "running":true,"playing":false,"selected":false},
        {"id":"firefox-esr","name":"Firefox","automatic":false,"browser":true,"running":true,"playing":true,
         "selected":false}]})json"));

    reply = request("set-source", Json{{"id", "chromium"}});
    EXPECT_EQ(reply.value, (Json{{"ok", true}, {"selected", "chromium"}}));
    EXPECT_EQ(store.strings["captureBundleIdentifier"], "chromium");
    // The saved choice stays listed once the program has quit.
    capture.content.applications.pop_back();
    reply = request("sources");
    ASSERT_TRUE(reply.value);
    EXPECT_EQ((*reply.value)["selected"], "chromium");
    // With the program gone its name is still known, but the icon is missing and running has
    // turned false.
    EXPECT_EQ((*reply.value)["sources"].back(), Json::parse(R"({"id":"chromium","name":"Chromium",
        "automatic":false,"browser":true,"running":false,"playing":false,"selected":true})"));

    // Tries no id, an id that is not a string, one with a line break and one of 300 characters.
    // The stored choice must survive all four.
    for (const Json& bad :
         {Json::object(), Json{{"id", 3}}, Json{{"id", "a\nb"}}, Json{{"id", std::string(300, 'x')}}}) {
        EXPECT_EQ(request("set-source", bad).error, "Choose a source from the list.") << bad;
    }
    EXPECT_EQ(store.strings["captureBundleIdentifier"], "chromium");
    // An empty id is valid, unlike a missing one: it is the id of the automatic entry.
    EXPECT_EQ(request("set-source", Json{{"id", ""}}).value, (Json{{"ok", true}, {"selected", ""}}));

    // When the programs cannot be listed the request fails as a whole, with the sound server's
    // reason at the end of the message, instead of replying with a short list.
    capture.contentError = PlatformError("pulse", 6, "Connection refused");
    EXPECT_EQ(request("sources").error, "Could not list the programs that play sound: Connection refused");
}

TEST_F(ViewControllerTest, PreferenceRequestsValidateTheirArguments) {
    makeController();
    // The two requests treat types differently. A bitrate must be a JSON number, so "320" is
    // refused while 320.0 is taken as 320. A duration given as a string is read as 0, which is an
    // offered choice, so "600" is accepted but does not mean 600.
    struct Case {
        const char* type;
        Json extra;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"set-export-bitrate", Json{{"format", "mp3"}, {"bitrate", "320"}},
         "Unsupported export bitrate for this format."},
        {"set-export-bitrate", Json{{"format", "m4a"}, {"bitrate", 320}},
         "Unsupported export bitrate for this format."},
        {"set-export-bitrate", Json{{"bitrate", 128}}, "Unsupported export bitrate for this format."},
        {"set-export-bitrate", Json{{"format", "mp3"}, {"bitrate", 320.0}}, nullptr},
        {"select-duration", Json{{"seconds", 300}}, "Unsupported auto-stop time."},
        {"select-duration", Json{{"seconds", "600"}}, nullptr},  // read as 0
        {"select-duration", Json{{"seconds", 600}}, nullptr},
    };
    for (const auto& c : cases) {
        // A copy of the stored values, so that a refused request can be shown to have changed none
        // of them.
        auto before = store.integers;
        Reply reply = request(c.type, c.extra);
        if (c.error) {
            EXPECT_EQ(reply.error, c.error) << c.type << " " << c.extra;
            EXPECT_EQ(store.integers, before);
        } else {
            ASSERT_TRUE(reply.value) << c.type << " " << c.extra << " " << reply.error.value_or("");
            // An accepted request replies with the settings as they stand after the change.
            EXPECT_EQ((*reply.value)["preferences"], controller->preferences().preferencesSnapshot());
        }
    }
    EXPECT_EQ(store.integers.at("exportBitrate.mp3"), 320);
    // The order of the cases matters here: "600" comes before 600, so the number is what remains
    // stored.
    EXPECT_EQ(store.integers.at("optionalAutoStopSeconds"), 600);

    // Without seconds the request is not refused; the value goes back to 0.
    request("select-duration");
    EXPECT_EQ(store.integers.at("optionalAutoStopSeconds"), 0);
}

TEST_F(ViewControllerTest, SelectingADurationPublishesAChange) {
    makeController();
    // Drops whatever loading has run, so the scripts below belong to the requests.
    web->scripts.clear();
    request("select-duration", Json{{"seconds", 180}});
    // The first publication also announces the library (key "idle:" against "").
    EXPECT_EQ(web->scripts, (std::vector<std::string>{kChange, kLibraryChange}));
    // The state is still idle without a recording, so a plain change is all that is added: 2 + 1 =
    // 3 scripts.
    request("select-duration", Json{{"seconds", 0}});
    EXPECT_EQ(web->scripts.back(), kChange);
    EXPECT_EQ(web->scripts.size(), 3u);
}

TEST_F(ViewControllerTest, ListRepliesWithDocumentsWithoutEnvelopes) {
    makeController();
    const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    writeTextFile(dir.path() / "Recordings" / (id + ".wav"), "audio");
    writeTextFile(dir.path() / "Recordings" / (id + ".json"),
                  R"({"id":")" + id + R"(","title":"t","envelope":[0.1,0.2],"created":1})");
    // The files were written after the controller was made, and the listing still finds them.
    Reply reply = listing();
    ASSERT_TRUE(reply.value);
    // Comparing the whole value shows that the envelope is gone and that nothing else was lost or
    // added.
    EXPECT_EQ(*reply.value, Json::parse(R"([{"id":")" + id + R"(","title":"t","created":1}])"));
}

// The list is read while the page starts: a damaged document is told before
// the page has asked, and the page's listing still sees what changed since.
TEST_F(ViewControllerTest, TheListIsReadAheadWhileThePageStarts) {
    const std::string good = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const std::string damaged = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    const std::string later = "16FD2706-8BAF-433B-82EB-8C7FADA847DA";
    fs::create_directories(libraryRoot());
    // All three recordings have sound, but at first just two have a document, and one of those
    // breaks off after its opening brace. The third document follows once the early read is over.
    for (const auto& id : {good, damaged, later}) writeTextFile(libraryRoot() / (id + ".wav"), "audio");
    writeTextFile(libraryRoot() / (good + ".json"), R"({"id":")" + good + R"(","title":"t","created":1})");
    writeTextFile(libraryRoot() / (damaged + ".json"), "{");

    makeController();
    // Gives the early read its turns before the page has asked for the list.
    loop.runUntilIdle();
    // The status error names the damaged recording by its id, though no list request has been
    // made.
    EXPECT_NE((*request("status").value)["error"].get<std::string>().find(damaged), std::string::npos);

    writeTextFile(libraryRoot() / (later + ".json"), R"({"id":")" + later + R"(","title":"u","created":2})");
    const Json list = *listing().value;
    // The damaged document is left out, and the newer recording comes first: created 2 before
    // created 1.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], later);
    EXPECT_EQ(list[1]["id"], good);
}

TEST_F(ViewControllerTest, LibraryRowsGoThroughToTheLibrary) {
    makeController();
    // A missing id and a malformed one get the same answer.
    EXPECT_EQ(request("get").error, "Invalid recording.");
    EXPECT_EQ(request("delete", Json{{"id", "abc"}}).error, "Invalid recording.");
    EXPECT_EQ(request("prepare-library-clear").error, "The recording library is already empty.");

    Reply sample = request("sample");
    ASSERT_TRUE(sample.value) << sample.error.value_or("");
    std::string id = (*sample.value)["id"];
    EXPECT_EQ((*sample.value)["envelope"].size(), 900u);
    EXPECT_EQ((*request("get", Json{{"id", id}}).value)["title"], "Three little sounds");

    Reply updated = request("update", Json{{"id", id}, {"session", Json{{"title", "Renamed"}}}});
    ASSERT_TRUE(updated.value);
    EXPECT_EQ((*updated.value)["title"], "Renamed");
    // A "session" that is not an object counts as no changes.
    EXPECT_EQ((*request("update", Json{{"id", id}, {"session", "x"}}).value)["title"], "Renamed");

    Reply stored = storage();
    ASSERT_TRUE(stored.value);
    EXPECT_EQ((*stored.value)["count"], 1);
    EXPECT_EQ((*stored.value)["files"], 2);
    EXPECT_EQ((*stored.value)["canClear"], true);

    // Cancelling succeeds although nothing has been prepared.
    EXPECT_EQ(request("cancel-library-clear").value, Json::parse(R"({"ok":true})"));
    // Clearing takes two steps: prepare hands out a token, and clear must bring it back. A wrong
    // token is refused without using up the right one, which still works in the request after it.
    Reply prepared = request("prepare-library-clear");
    ASSERT_TRUE(prepared.value);
    EXPECT_EQ(request("clear-library", Json{{"token", "wrong"}}).error,
              "This confirmation has expired. Cancel and try again.");
    Reply cleared = request("clear-library", Json{{"token", (*prepared.value)["token"]}});
    ASSERT_TRUE(cleared.value) << cleared.error.value_or("");
    EXPECT_EQ((*cleared.value)["ok"], true);
    EXPECT_TRUE(listing().value->empty());

    // Delete of an identifier without files succeeds.
    EXPECT_EQ(request("delete", Json{{"id", id}}).value, Json::parse(R"({"ok":true})"));
}

// A burst of tag updates waits on the workers, not on the main loop: the
// status is answered meanwhile, the replies come in request order and the
// document ends as the last request left it.
TEST_F(ViewControllerTest, DocumentRequestsWaitOnTheWorkersInRequestOrder) {
    makeController();
    const std::string id = (*request("sample").value)["id"];
    const std::string other = (*request("sample").value)["id"];
    // Even numbers go to id and odd ones to other, so the last update is 198 for the first
    // document and 199 for the second.
    std::vector<std::shared_ptr<Reply>> updates;
    for (int i = 0; i < 200; ++i)
        updates.push_back(begin("update", Json{{"id", i % 2 ? other : id},
                                               {"session", {{"tags", {{"title", "Take " + std::to_string(i)}}}}},
                                               {"envelopeColumns", 0}}));
    auto read = begin("get", Json{{"id", id}, {"envelopeColumns", 0}});
    EXPECT_TRUE(post(Json{{"type", "status"}}).value) << "status waits for nothing";
    for (const auto& update : updates) EXPECT_EQ(update->calls, 0);
    // The 200 updates and the read share two jobs. Requests for one document stay in order within
    // its job, and the two documents do not wait for each other.
    EXPECT_EQ(backgroundJobs.size(), 2u) << "one worker job per document";

    runBackgroundJobs();
    for (std::size_t i = 0; i < updates.size(); ++i) {
        ASSERT_EQ(updates[i]->calls, 1);
        // A reply shows the document as its own update left it, not as the last of the burst did.
        EXPECT_EQ((*updates[i]->value)["tags"]["title"], "Take " + std::to_string(i));
    }
    ASSERT_TRUE(read->value);
    EXPECT_EQ((*read->value)["tags"]["title"], "Take 198") << "read after the updates before it";
    EXPECT_EQ((*request("get", Json{{"id", other}}).value)["tags"]["title"], "Take 199");
}

// Preparing and clearing the library wait for the document requests before
// them and hold those after them, so none writes a document back.
TEST_F(ViewControllerTest, ClearingTheLibraryComesBetweenTheDocumentRequestsBeforeAndAfterIt) {
    makeController();
    const std::string id = (*request("sample").value)["id"];
    const std::string other = (*request("sample").value)["id"];
    auto renamed = begin("update", Json{{"id", id}, {"session", {{"title", "Before"}}}, {"envelopeColumns", 0}});
    auto prepared = begin("prepare-library-clear", Json::object());
    // The update is still queued, so prepare is held back. The single run that follows completes
    // both.
    EXPECT_EQ(prepared->calls, 0) << "prepared before the update ran";
    runBackgroundJobs();
    ASSERT_TRUE(prepared->value) << prepared->error.value_or("");
    EXPECT_EQ(renamed->calls, 1);

    // The order of requests is read, clear, update, update. The read holds back the clear and the
    // clear holds back both updates, so the read's job is the one job queued.
    auto read = begin("get", Json{{"id", other}, {"envelopeColumns", 0}});
    auto cleared = begin("clear-library", Json{{"token", (*prepared->value)["token"]}});
    auto late = begin("update", Json{{"id", id}, {"session", {{"title", "After"}}}, {"envelopeColumns", 0}});
    auto lateOther = begin("update", Json{{"id", other}, {"session", {{"title", "After"}}}, {"envelopeColumns", 0}});
    EXPECT_EQ(cleared->calls, 0) << "cleared before the read ran";
    EXPECT_EQ(backgroundJobs.size(), 1u) << "the updates wait for the clear";
    // This run finishes the read and then the clear that waited for it. The updates need the next
    // run.
    runBackgroundJobs();
    ASSERT_TRUE(read->value);
    EXPECT_EQ((*read->value)["id"], other);
    ASSERT_TRUE(cleared->value) << cleared->error.value_or("");
    EXPECT_EQ((*cleared->value)["count"], 2);
    runBackgroundJobs();
    // By now the documents are gone, so the updates must fail rather than create them again; the
    // file checks below confirm it.
    EXPECT_TRUE(late->error && lateOther->error);
    EXPECT_FALSE(fs::exists(libraryRoot() / (id + ".json")));
    EXPECT_FALSE(fs::exists(libraryRoot() / (other + ".json")));
}

TEST_F(ViewControllerTest, APageThatOnlyDrawsGetsTheEnvelopeCutToItsWidth) {
    makeController();
    Reply sample = request("sample", Json{{"envelopeColumns", 100}});
    ASSERT_TRUE(sample.value) << sample.error.value_or("");
    const std::string id = (*sample.value)["id"];
    // 900 levels in 100 columns make 9 levels a column. envelopeLength keeps the full count, which
    // the cut envelope no longer shows.
    EXPECT_EQ((*sample.value)["envelope"].size(), 100u);
    EXPECT_EQ((*sample.value)["envelopeLength"], 900);

    const Json full = *request("get", Json{{"id", id}}).value;
    ASSERT_EQ(full["envelope"].size(), 900u);
    // An uncut envelope comes without envelopeLength, so that member marks a reply whose envelope
    // was reduced.
    EXPECT_FALSE(full.contains("envelopeLength"));
    const Json drawn = *request("get", Json{{"id", id}, {"envelopeColumns", 50}}).value;
    ASSERT_EQ(drawn["envelope"].size(), 50u);
    EXPECT_EQ(drawn["envelopeLength"], 900);
    // Cutting must keep the peaks. At 50 columns one column stands for 900 / 50 = 18 levels, and
    // an average over them could lose the loudest.
    const auto loudest = [](const Json& levels) { return *std::max_element(levels.begin(), levels.end()); };
    EXPECT_EQ(loudest(drawn["envelope"]), loudest(full["envelope"]));
    // Apart from the envelope and its length, the drawn reply must be the same document as the
    // full one.
    Json rest = drawn;
    rest.erase("envelope");
    rest.erase("envelopeLength");
    Json fullRest = full;
    fullRest.erase("envelope");
    EXPECT_EQ(rest, fullRest);

    // An update that the page only takes the members of leaves the envelope
    // out of the reply, not out of the document.
    Reply updated = request("update", Json{{"id", id}, {"session", {{"title", "Renamed"}}}, {"envelopeColumns", 0}});
    ASSERT_TRUE(updated.value);
    EXPECT_FALSE(updated.value->contains("envelope"));
    EXPECT_EQ((*updated.value)["envelopeLength"], 900);
    EXPECT_EQ((*request("get", Json{{"id", id}}).value)["envelope"].size(), 900u);
    // A count of another type is no count.
    EXPECT_EQ((*request("get", Json{{"id", id}, {"envelopeColumns", "10"}}).value)["envelope"].size(), 900u);
    // Asking for fewer columns does not bypass the check of the id.
    EXPECT_EQ(request("get", Json{{"id", "nope"}, {"envelopeColumns", 10}}).error, "Invalid recording.");
}

TEST_F(ViewControllerTest, PermissionsOpensTheSoundSettings) {
    makeController();
    EXPECT_EQ(request("permissions").value, Json::parse(R"({"ok":true})"));
    // The reply is a plain ok, so the fake desktop's count is what shows that the settings were
    // opened.
    EXPECT_EQ(desktop.soundSettingsOpened, 1);
}

TEST_F(ViewControllerTest, LoadingShowsThePageWithReadAccessToItsFolder) {
    makeController();
    ASSERT_EQ(web->loads.size(), 1u);
    EXPECT_EQ(web->loads[0].first, pageURL());
    // Read access covers the whole Flow folder and not the page file alone, so the page can load
    // what lies beside it.
    EXPECT_EQ(web->loads[0].second, fileURL(dir.path() / "share" / "Flow"));
    EXPECT_TRUE(web->failureViews.empty());
    EXPECT_TRUE(controller->hasLibrary());
}

TEST_F(ViewControllerTest, AnUnopenableLibraryShowsTheFailureViewAndRefusesLibraryRequests) {
    // With false the library folder cannot be opened, and the failure view takes the place of the
    // page.
    makeController(false);
    EXPECT_TRUE(web->loads.empty());
    ASSERT_EQ(web->failureViews.size(), 1u);
    EXPECT_EQ(web->failureViews[0].text,
              "Could not load your recordings workspace.\nCould not create the library folder: Permission denied.");
    EXPECT_EQ(controller->errorMessage(), "Could not create the library folder: Permission denied.");

    // Reloading brings up the page but does not bring back the library. The page can then ask for
    // the status, while library requests go on failing.
    web->failureViews[0].onReload();
    EXPECT_TRUE(web->failureViews.empty());
    EXPECT_EQ(web->loads.size(), 1u);
    EXPECT_FALSE(controller->hasLibrary());

    Reply list = request("list");
    ASSERT_TRUE(list.error);
    EXPECT_NE(list.error->find("library could not be opened"), std::string::npos);
    // Status needs no library: it succeeds and carries the reason the folder could not be created,
    // where the list request is refused.
    EXPECT_EQ((*request("status").value)["error"], "Could not create the library folder: Permission denied.");
}

TEST_F(ViewControllerTest, AMissingPageShowsItsReasonAndReloadDoesNothingMore) {
    // Removed before the controller is made, so the first load already finds no page.
    fs::remove(dir.path() / "share" / "Flow" / "editor.html");
    makeController();
    ASSERT_EQ(web->failureViews.size(), 1u);
    EXPECT_EQ(web->failureViews[0].text,
              "Could not load your recordings workspace.\nThe recordings workspace is missing from the app bundle.");
    controller->reloadWorkspace();
    // The old view goes although nothing can be loaded in its place.
    EXPECT_TRUE(web->failureViews.empty());
    EXPECT_TRUE(web->loads.empty());
    // Without the page no message can come from it.
    EXPECT_EQ(request("status").error, kUnsupported);
}

TEST_F(ViewControllerTest, FailuresStackAndOneReloadRemovesThemAll) {
    makeController();
    // Three ways of failing give three views: a later failure does not replace an earlier one.
    controller->didFailNavigation("The network connection was lost.");
    controller->didFailProvisionalNavigation("The file could not be found.");
    controller->webContentProcessDidTerminate();
    ASSERT_EQ(web->failureViews.size(), 3u);
    EXPECT_EQ(web->failureViews[2].text,
              "Could not load your recordings workspace.\nThe system WebKit content process stopped. Try "
              "Reload workspace.");
    controller->reloadWorkspace();
    EXPECT_TRUE(web->failureViews.empty());
    // One load came from the start and one from the reload, even though three views were removed.
    EXPECT_EQ(web->loads.size(), 2u);
}

TEST_F(ViewControllerTest, NavigationPolicyAllowsOnlyFileAndBlobLinks) {
    makeController();
    // The two schemes are matched differently: file in upper or lower case, blob in lower case as
    // written. The other addresses are refused, among them about:blank and an empty one.
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"file:///usr/share/karvona/Flow/editor.html", true},
        {"FILE:///tmp/x.html", true},
        {"blob:file:///8a1c2e", true},
        {"BLOB:file:///8a1c2e", false},
        {"https://example.com/", false},
        {"http://127.0.0.1/", false},
        {"data:text/html,hi", false},
        {"javascript:alert(1)", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(controller->decidePolicyForNavigation(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace karvona
