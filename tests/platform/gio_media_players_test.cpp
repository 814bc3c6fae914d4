// The MPRIS players of a private session bus followed as the recorded
// browser's: matched to the client by process tree or program, with their
// items and playback, and a player that appears later taken up. The player
// is served by this test process itself.

#include "platform/gio_media_players.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "platform/glib_main_loop.h"
#include "platform_test_support.h"
#include "program_run_support.h"
#include "pulse_test_server.h"
#include "support/test_pictures.h"

namespace karvona::platform {
namespace {

using testing::runUntil;

// The constructor registers these two interfaces by their index, and GLib passes getProperty only
// properties declared here. A further interface needs the loop's bound raised; a further property
// needs its own branch in getProperty.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <property name="Identity" type="s" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="PlaybackStatus" type="s" access="read"/>
  </interface>
</node>)";

// An MPRIS player as a browser publishes it: a name of its own, the root
// and player interfaces, PropertiesChanged for every change.
class PlayerStandIn {
public:
    // Registers the objects but owns no name yet: whoever sees the name appear after publish() can
    // read the properties at once.
    explicit PlayerStandIn(const std::string& address) {
        std::string failure;
        connection_ = testing::connectToBus(address, failure);
        node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {nullptr, &PlayerStandIn::getProperty, nullptr, {}};
        // Both interfaces share one path and one getter. GLib keeps the bare `this`, so the object
        // must stay in place until the destructor has unregistered them.
        for (int i = 0; i < 2; ++i)
            registrations_.push_back(g_dbus_connection_register_object(
                connection_, "/org/mpris/MediaPlayer2", node_->interfaces[i], &vtable, this, nullptr, nullptr));
    }
    // Gives up the name first and then the objects, while the connection is still held. The owner
    // id is 0 when publish() was never called, and there is then no name to release.
    ~PlayerStandIn() {
        if (owner_) g_bus_unown_name(owner_);
        for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
        g_dbus_node_info_unref(node_);
        // Emitted signals are only queued; the flush writes them to the bus before the connection
        // is let go.
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }

    // Call it once for each player: the destructor releases only the id kept last.
    void publish(const std::string& name) {
        // Returns before the bus has granted the name, and no callback reports the outcome, so a
        // test has to wait for its effect on the follower.
        owner_ = g_bus_own_name_on_connection(connection_, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                              nullptr, nullptr);
    }
    // `page`: the address of the page that plays, which Firefox names.
    void play(const std::string& title, const std::string& art = "", const std::string& page = "") {
        // The fields are set before the signal goes out, so a later property read agrees with it.
        // Artwork and page left out of the call are cleared, not kept from the item before.
        title_ = title;
        art_ = art;
        page_ = page;
        changed("Metadata", metadata());
    }
    void setStatus(const std::string& status) {
        status_ = status;
        changed("PlaybackStatus", g_variant_new_string(status.c_str()));
    }

private:
    // Builds a fresh floating value on each call, which the signal's builder or GLib's property
    // read takes over. Artwork and page are left out altogether while empty, so a follower sees a
    // missing key and not an empty address.
    GVariant* metadata() const {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "mpris:trackid",
                              g_variant_new_object_path("/org/mpris/MediaPlayer2/firefox"));
        g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(title_.c_str()));
        const gchar* artists[] = {"First", "Second", nullptr};
        g_variant_builder_add(&builder, "{sv}", "xesam:artist", g_variant_new_strv(artists, -1));
        g_variant_builder_add(&builder, "{sv}", "xesam:album", g_variant_new_string("Album"));
        // MPRIS gives lengths in microseconds: 180'000'000 is the 180 seconds the test expects.
        g_variant_builder_add(&builder, "{sv}", "mpris:length", g_variant_new_int64(180'000'000));
        if (!art_.empty()) g_variant_builder_add(&builder, "{sv}", "mpris:artUrl", g_variant_new_string(art_.c_str()));
        if (!page_.empty()) g_variant_builder_add(&builder, "{sv}", "xesam:url", g_variant_new_string(page_.c_str()));
        return g_variant_builder_end(&builder);
    }
    // Takes over `value` and sends this one property only. That is why a change of status reaches
    // the follower without an item, and a new item without a playback state.
    void changed(const char* property, GVariant* value) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", property, value);
        // Without a destination the signal goes to every subscriber. The null for "as" makes an
        // empty list of invalidated properties.
        g_dbus_connection_emit_signal(
            connection_, nullptr, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "PropertiesChanged",
            g_variant_new("(sa{sv}as)", "org.mpris.MediaPlayer2.Player", &builder, nullptr), nullptr);
    }
    static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer data) {
        auto* self = static_cast<PlayerStandIn*>(data);
        if (std::string(property) == "Identity") return g_variant_new_string("Test Player");
        if (std::string(property) == "PlaybackStatus") return g_variant_new_string(self->status_.c_str());
        // Metadata is the only declared property left at this point.
        return self->metadata();
    }

    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    std::vector<guint> registrations_;
    guint owner_ = 0;
    std::string title_ = "One";
    std::string art_;
    std::string page_;
    std::string status_ = "Playing";
};

class GioMediaPlayersTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.failure().empty()) << bus.failure(); }

    CaptureApplication clientOf(pid_t pid, const std::string& binary = "") {
        CaptureApplication client;
        client.processID = pid;
        client.names.processBinary = binary;
        return client;
    }
    // The callback writes into the fixture's `updates`, so the returned following must not outlive
    // the fixture; the tests hold it in a local variable.
    std::unique_ptr<MediaPlayerFollowing> follow(const CaptureApplication& client) {
        return watcher.follow(client, [this](const MediaPlayerUpdate& update) { updates.push_back(update); });
    }

    // The order of these members counts: the watcher is built from the loop and the bus's address,
    // so both must come before it, and they are then destroyed after it.
    testing::SessionBus bus;
    GLibMainLoop loop;
    GioMediaPlayerWatcher watcher{loop, bus.address()};
    std::vector<MediaPlayerUpdate> updates;
};

TEST_F(GioMediaPlayersTest, FollowsThePlayerOfAnAncestorWithItsItemsAndPlayback) {
    PlayerStandIn player(bus.address());
    player.publish("org.mpris.MediaPlayer2.testplayer.instance1");
    // The sound comes from a helper process of the player's, as Chromium's does.
    karvona::testing::ChildProcess helper({"/bin/sleep", "60"}, {}, testing::makeFolder("helper") / "out");
    // The helper is a child of this test process, which also serves the player, so the player's
    // process is the client's parent. No program name is given: the process tree alone has to
    // match.
    CaptureApplication client = clientOf(helper.pid());
    client.iconName = "chromium";
    auto following = follow(client);

    // Nothing has been signalled yet, so this first update comes from reading the player's
    // properties as they stand: "One" and "Playing".
    ASSERT_TRUE(runUntil([&] { return !updates.empty(); }));
    // A reference into the vector, which may move its elements when the next update is pushed; it
    // is read only before the loop runs again.
    const MediaPlayerUpdate& first = updates[0];
    EXPECT_EQ(first.playerName, "Test Player");
    ASSERT_TRUE(first.item);
    EXPECT_EQ(first.item->title, "One");
    EXPECT_EQ(first.item->artist, "First, Second");
    EXPECT_EQ(first.item->album, "Album");
    EXPECT_EQ(first.item->lengthSeconds, 180);
    EXPECT_EQ(first.playback, PlaybackState::Playing);
    // Its session by the track id, without the page's address.
    EXPECT_EQ(first.session, "track:/org/mpris/MediaPlayer2/firefox");
    // The time of observation is on the loop's monotonic clock, not the wall clock.
    EXPECT_NEAR(first.observedAt, loop.monotonic(), 5);

    player.play("Two", "file:///tmp/cover.png");
    ASSERT_TRUE(runUntil([&] { return updates.size() >= 2; }));
    ASSERT_TRUE(updates[1].item);
    EXPECT_EQ(updates[1].item->title, "Two");
    EXPECT_EQ(updates[1].item->artURL, "file:///tmp/cover.png");
    EXPECT_FALSE(updates[1].playback);
    player.setStatus("Paused");
    ASSERT_TRUE(runUntil([&] { return updates.size() >= 3; }));
    EXPECT_EQ(updates[2].playback, PlaybackState::Paused);
    EXPECT_FALSE(updates[2].item);

    // The browser's own logo in place of artwork is no picture of the track.
    player.play("Three", "file:///usr/share/icons/hicolor/256x256/apps/chromium.png");
    ASSERT_TRUE(runUntil([&] { return updates.size() >= 4; }));
    EXPECT_EQ(updates[3].item->title, "Three");
    EXPECT_EQ(updates[3].item->artURL, "");

    // With the page's address, the session is the page's site.
    player.play("Four", "", "https://www.example.org:8443/watch?v=1#at");
    ASSERT_TRUE(runUntil([&] { return updates.size() >= 5; }));
    // Scheme, host and port make the site; the path, query and fragment "/watch?v=1#at" are
    // dropped.
    EXPECT_EQ(updates[4].session, "site:https://www.example.org:8443");
    player.play("Five", "", "http://127.0.0.1/tone.html");
    ASSERT_TRUE(runUntil([&] { return updates.size() >= 6; }));
    EXPECT_EQ(updates[5].session, "site:http://127.0.0.1");

    // Nothing more once the following is gone.
    following.reset();
    player.play("Six");
    // The condition never holds, so this waits out the full half second, in which an update for
    // "Six" would have raised the count above 6.
    runUntil([] { return false; }, 0.5);
    EXPECT_EQ(updates.size(), 6u);
}

TEST_F(GioMediaPlayersTest, PlayersOfOtherProgramsArePassedOver) {
    karvona::testing::StandInProcess unrelated(testing::makeFolder("unrelated"), "someprogram");
    PlayerStandIn player(bus.address());
    player.publish("org.mpris.MediaPlayer2.testplayer.instance2");
    auto following = follow(clientOf(unrelated.pid(), "someprogram"));
    // That nothing happens cannot be waited for, so the test gives a wrong match a full second to
    // show itself.
    runUntil([] { return false; }, 1);
    EXPECT_TRUE(updates.empty());
}

TEST_F(GioMediaPlayersTest, APlayerThatAppearsLaterIsTakenUpAndOneOfTheSameProgramCounts) {
    // Not a descendant of the player's process, but the same program.
    char self[4096] = {};
    // readlink writes no terminating zero. The zeroed buffer and the byte held back from its size
    // end the string.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    karvona::testing::StandInProcess sameProgram(testing::makeFolder("same"), std::filesystem::path(self).filename());
    // The client's program name is left empty, so the match has to be found from the process
    // itself, which bears this test's file name.
    auto following = follow(clientOf(sameProgram.pid()));
    runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(updates.empty());

    PlayerStandIn player(bus.address());
    player.publish("org.mpris.MediaPlayer2.testplayer.instance3");
    ASSERT_TRUE(runUntil([&] { return !updates.empty(); }));
    EXPECT_EQ(updates[0].playerName, "Test Player");
    // play() was never called here, so the title "One" can only have come from reading the
    // properties once the name appeared.
    EXPECT_EQ(updates[0].item->title, "One");
}

TEST(ProgramIcon, ThePlayersOwnIconIsToldFromArtwork) {
    const std::string icon = "/usr/share/icons/hicolor/256x256/apps/chromium.png";
    ASSERT_EQ(::access(icon.c_str(), R_OK), 0) << "the chromium package brings its icon";
    const auto folder = testing::makeFolder("icons");
    // Another rendering of the same icon, as Chromium writes it.
    const auto copy = folder / "logo";
    std::filesystem::copy_file(icon, copy);
    // The copy's file name says nothing of the icon, so the picture itself must decide. One
    // fitting name in the list is enough.
    EXPECT_TRUE(isProgramIcon(copy, {"chromium-browser", "chromium"}));
    EXPECT_FALSE(isProgramIcon(copy, {"firefox-esr"}));
    testing::writeFile(folder / "cover.png", karvona::testing::smallPNG());
    EXPECT_FALSE(isProgramIcon(folder / "cover.png", {"chromium"}));
    testing::writeFile(folder / "notes", "plain text");
    // A file that is no picture gives false, not an error.
    EXPECT_FALSE(isProgramIcon(folder / "notes", {"chromium"}));
    // An icon name with path parts in it matches nothing, though the plain "chromium" matches this
    // same copy.
    EXPECT_FALSE(isProgramIcon(copy, {"../256x256/apps/chromium"}));
}

// The result counts the steps from the client's process up to the player's: 0 for the same
// process, 1 for its parent. It is empty when neither the process tree nor the program links them.
TEST(PlayerRelation, CountsAncestorsAndFallsBackToTheProgram) {
    karvona::testing::ChildProcess child({"/bin/sleep", "60"}, {}, testing::makeFolder("relation") / "out");
    EXPECT_EQ(playerRelation(::getpid(), ::getpid(), ""), 0);
    EXPECT_EQ(playerRelation(::getpid(), child.pid(), ""), 1);
    // Two steps up: from the child to this test, and from there to the test's own parent.
    EXPECT_EQ(playerRelation(::getppid(), child.pid(), ""), 2);
    karvona::testing::StandInProcess stranger(testing::makeFolder("stranger"), "stranger-program");
    EXPECT_EQ(playerRelation(::getpid(), stranger.pid(), "stranger-program"), std::nullopt);
    // Two builds of one known browser are the same program.
    EXPECT_EQ(playerRelation(stranger.pid(), stranger.pid(), ""), 0);
}

}  // namespace
}  // namespace karvona::platform
