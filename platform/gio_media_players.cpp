/*
 * Finds the media player on the session bus that belongs to a recorded application and reports its
 * track, artwork, playback state and session to a handler. follow() makes a State and connects to
 * the bus; each player name then passes through consider(), onOwner() and onProcess(), which keeps
 * it in the players map if playerRelation() finds a tie to the client. choose() follows the
 * closest of them, and its answers and change signals become updates through itemOf(), sessionOf()
 * and playbackOf(). The returned Following owns the State, while bus callbacks hold weak pointers,
 * so dropping the Following ends the work.
 */
#include "platform/gio_media_players.h"
#include "common/text.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "capture/capture_sources.h"

namespace karvona::platform {
namespace {

constexpr const char* kPlayerPrefix = "org.mpris.MediaPlayer2";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// The same text as kPlayerPrefix, but used as the name of an interface, where the other is the
// start of bus names.
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Bounds the walk up the process tree in playerRelation(). It must stay below kSameProgram (1000),
// so that even the most distant ancestor ranks ahead of a process that merely runs the same
// program.
constexpr int kMostAncestors = 64;

// Gives nothing when the process is gone, its stat line can't be read, or its parent is 0, as for
// process 1.
std::optional<pid_t> parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    const auto close = text.rfind(')');
    // The search runs from the end because the command may hold a closing parenthesis itself: in
    // "42 (a) b) S 7" the last one is followed by " S 7", which yields state S and parent 7.
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent) || parent <= 0) return std::nullopt;
    return static_cast<pid_t>(parent);
}

// The file name of the program a process runs, or its command name.
std::string programOf(pid_t pid) {
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink() writes no terminating zero, so the string below is built from the returned
    // length.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string path(target, static_cast<std::size_t>(n));
        // Linux adds this suffix to the link once the executable has been removed or replaced on
        // disk, as an upgrade does to a running program. Without cutting it, such a process would
        // not match another one by name.
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        return path.substr(path.rfind('/') + 1);
    }
    // Reached when the exe link can't be read, for instance for another user's process. The kernel
    // cuts this name to 15 characters; if the process is gone too, the result is empty.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Equal names match, and so do two different names for which matchKnownBrowser() returns the same
// entry. An empty name matches nothing, not even another empty one, so two unreadable processes
// are not taken for the same program.
bool sameProgram(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    const KnownBrowser* first = matchKnownBrowser(AudioClientNames{"", a, "", ""});
    return first && first == matchKnownBrowser(AudioClientNames{"", b, "", ""});
}

// Reads text from a variant whose type the player chose. A list is joined, so the artists "A" and
// "B" become "A, B"; null or a variant of another type gives an empty string. The caller keeps its
// reference to the value.
std::string stringOf(GVariant* value) {
    if (!value) return {};
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(value, nullptr);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize count = 0;
        const gchar** items = g_variant_get_strv(value, &count);
        std::string joined;
        for (gsize i = 0; i < count; ++i) joined += (i ? ", " : "") + std::string(items[i]);
        // Only the array belongs to us; the strings in it are still the variant's.
        g_free(items);
        return joined;
    }
    return {};
}

// Turns a count of microseconds into seconds: 215000000 becomes 215.0. Signed and unsigned
// integers of 32 and 64 bits are accepted, and any other type gives no length rather than a wrong
// one.
std::optional<double> microsecondsOf(GVariant* value) {
    if (!value) return std::nullopt;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(value) / 1e6;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64))
        return static_cast<double>(g_variant_get_uint64(value)) / 1e6;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value) / 1e6;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value) / 1e6;
    return std::nullopt;
}

// The "Metadata" dictionary (a{sv}) as an item.
PlayerItem itemOf(GVariant* metadata) {
    PlayerItem item;
    if (!metadata || !g_variant_is_of_type(metadata, G_VARIANT_TYPE_VARDICT)) return item;
    // Looks a key up without asking for a type, so that stringOf() and microsecondsOf() can accept
    // several. The value comes with a reference that the user of this lambda has to drop.
    auto member = [&](const char* key) { return g_variant_lookup_value(metadata, key, nullptr); };
    auto text = [&](const char* key) {
        GVariant* value = member(key);
        std::string out = stringOf(value);
        if (value) g_variant_unref(value);
        return out;
    };
    item.title = text("xesam:title");
    item.artist = text("xesam:artist");
    item.album = text("xesam:album");
    item.artURL = text("mpris:artUrl");
    if (GVariant* length = member("mpris:length")) {
        item.lengthSeconds = microsecondsOf(length);
        g_variant_unref(length);
    }
    return item;
}

// Which media session an item is of (see MediaPlayerUpdate::session).
std::string sessionOf(GVariant* metadata) {
    if (!metadata || !g_variant_is_of_type(metadata, G_VARIANT_TYPE_VARDICT)) return {};
    std::string session;
    // The page's address is preferred, reduced to scheme, host and explicit port. Path and query
    // are left out, so moving between pages of one site keeps the session, while port 8443 and no
    // port at all give two different ones.
    if (GVariant* url = g_variant_lookup_value(metadata, "xesam:url", G_VARIANT_TYPE_STRING)) {
        if (GUri* page = g_uri_parse(g_variant_get_string(url, nullptr), G_URI_FLAGS_NONE, nullptr)) {
            const char* host = g_uri_get_host(page);
            // An address without a host, such as that of a local file, names no site and falls
            // through to the track id.
            if (host && *host) {
                session = std::string("site:") + g_uri_get_scheme(page) + "://" + host;
                if (g_uri_get_port(page) > 0) session += ":" + std::to_string(g_uri_get_port(page));
            }
            g_uri_unref(page);
        }
        g_variant_unref(url);
    }
    // The "track:" and "site:" prefixes keep the two kinds of key from ever being equal. With
    // neither a host nor a track id the session stays empty.
    if (session.empty()) {
        if (GVariant* track = g_variant_lookup_value(metadata, "mpris:trackid", nullptr)) {
            const std::string id = stringOf(track);
            if (!id.empty()) session = "track:" + id;
            g_variant_unref(track);
        }
    }
    return session;
}

// Matches the exact MPRIS words. Null or another word gives nothing, and the callers differ in
// what they make of that: firstReport() assumes Playing, onPropertiesChanged() leaves the state
// out of its update.
std::optional<PlaybackState> playbackOf(GVariant* status) {
    const std::string text = stringOf(status);
    if (text == "Playing") return PlaybackState::Playing;
    if (text == "Paused") return PlaybackState::Paused;
    if (text == "Stopped") return PlaybackState::Stopped;
    return std::nullopt;
}

// An image shrunk to a small square over white, for comparing pictures.
std::optional<std::vector<guchar>> thumbnail(const std::string& path) {
    constexpr int kSide = 32;
    // The aspect ratio is not kept, so a picture of any shape becomes 32 by 32 and two thumbnails
    // can be compared value by value.
    GdkPixbuf* image = gdk_pixbuf_new_from_file_at_scale(path.c_str(), kSide, kSide, FALSE, nullptr);
    if (!image) return std::nullopt;
    // Both checkerboard colours are white, which makes the background plain. Transparent parts
    // then compare by what they look like instead of by the hidden colour under them.
    GdkPixbuf* flat =
        gdk_pixbuf_composite_color_simple(image, kSide, kSide, GDK_INTERP_BILINEAR, 255, 32, 0xFFFFFF, 0xFFFFFF);
    g_object_unref(image);
    if (!flat) return std::nullopt;
    std::vector<guchar> pixels;
    // Rows may be padded and pixels may have a fourth channel, so the stride and channel count are
    // used for indexing while only red, green and blue are copied: 32 * 32 * 3 = 3072 values.
    const int stride = gdk_pixbuf_get_rowstride(flat), channels = gdk_pixbuf_get_n_channels(flat);
    const guchar* data = gdk_pixbuf_read_pixels(flat);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            for (int c = 0; c < 3; ++c) pixels.push_back(data[y * stride + x * channels + c]);
    g_object_unref(flat);
    return pixels;
}

// The icon files of a name in the theme's usual folders.
std::vector<std::string> iconFiles(const std::string& name) {
    std::vector<std::string> folders;
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // The default that the XDG base directory specification gives for an unset or empty variable.
    // With its two folders the result has 12 paths, five sizes and one pixmap for each folder;
    // whether they exist is left to isProgramIcon().
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    for (std::size_t at = 0; at <= list.size();) {
        const auto colon = list.find(':', at);
        folders.push_back(list.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    std::vector<std::string> files;
    for (const std::string& folder : folders) {
        for (const char* size : {"256x256", "128x128", "512x512", "64x64", "48x48"})
            files.push_back(folder + "/icons/hicolor/" + size + "/apps/" + name + ".png");
        files.push_back(folder + "/pixmaps/" + name + ".png");
    }
    return files;
}

// Everything one following holds; callbacks reach it through weak pointers,
// so that none runs once the following is gone.
struct State : std::enable_shared_from_this<State> {
    struct Player {
        std::string owner;  // unique bus name
        int relation = kSameProgram;
    };

    // Starts nothing on the bus, because weak_from_this() gives a usable pointer only once a
    // shared pointer owns the object. follow() begins the connection after that.
    State(MainLoop& loop_, CaptureApplication client_, MediaPlayerWatcher::UpdateHandler handler_)
        : loop(loop_), client(std::move(client_)), handler(std::move(handler_)), cancellable(g_cancellable_new()) {}

    ~State() {
        // Calls still under way finish with an error. Their callbacks run all the same and free
        // their own request data, but find no State to lock.
        g_cancellable_cancel(cancellable);
        if (connection) {
            // The session bus connection is shared within the process and may live on after this
            // object, so dropping our reference would not end the subscriptions by itself.
            if (ownerChanges) g_dbus_connection_signal_unsubscribe(connection, ownerChanges);
            if (propertyChanges) g_dbus_connection_signal_unsubscribe(connection, propertyChanges);
            g_object_unref(connection);
        }
        g_object_unref(cancellable);
    }

    // user data for a callback: a weak pointer freed with it.
    gpointer weak() { return new std::weak_ptr<State>(weak_from_this()); }
    static std::shared_ptr<State> from(gpointer data) { return static_cast<std::weak_ptr<State>*>(data)->lock(); }
    static void freeWeak(gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); }

    // Takes over the caller's reference to the bus, which the destructor drops.
    void connected(GDBusConnection* bus) {
        connection = bus;
        // Subscribed before the names are listed, so that a player appearing in between is not
        // missed. One seen both ways is merely considered twice and overwrites its own map entry.
        ownerChanges = g_dbus_connection_signal_subscribe(
            connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            kPlayerPrefix, G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, &State::onOwnerChanged, weak(), &State::freeWeak);
        g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
                               &State::onNames, weak());
    }

    // The dot is required because the namespace match of the subscription also lets the bare
    // prefix through, which names no player.
    static bool isPlayerName(const std::string& name) { return name.rfind(std::string(kPlayerPrefix) + ".", 0) == 0; }

    static void onNames(GObject* source, GAsyncResult* result, gpointer data) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        auto self = from(data);
        // Freed before the reply is looked at, so that a failed call releases it too. The shared
        // pointer taken above keeps the State alive from here on.
        freeWeak(data);
        if (!reply) return;
        if (self) {
            GVariantIter* names = nullptr;
            g_variant_get(reply, "(as)", &names);
            const gchar* name = nullptr;
            while (g_variant_iter_loop(names, "&s", &name))
                if (isPlayerName(name)) self->consider(name);
            g_variant_iter_free(names);
        }
        g_variant_unref(reply);
    }

    // Asks who owns the name, then which process that is and how it relates
    // to the client.
    struct NameRequest {
        // One request serves both calls in turn. Whichever callback ends the chain deletes it.
        std::weak_ptr<State> state;
        std::string name;
        std::string owner;
    };

    void consider(const std::string& name) {
        g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &State::onOwner,
                               new NameRequest{weak_from_this(), name, {}});
    }

    static void onOwner(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<NameRequest> request(static_cast<NameRequest*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (!reply) return;
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        request->owner = owner;
        g_variant_unref(reply);
        auto self = request->state.lock();
        if (!self) return;
        // Built before the call below because that call's arguments may be evaluated in any order,
        // and release() among them would empty the pointer this reads from.
        GVariant* arguments = g_variant_new("(s)", request->owner.c_str());
        g_dbus_connection_call(self->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID", arguments, G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable, &State::onProcess, request.release());
    }

    static void onProcess(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<NameRequest> request(static_cast<NameRequest*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (!reply) return;
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        auto self = request->state.lock();
        // Without the client's process id there is nothing to relate a player to, so none is kept.
        if (!self || !self->client.processID) return;
        auto relation = playerRelation(static_cast<pid_t>(pid), static_cast<pid_t>(*self->client.processID),
                                       self->client.names.processBinary);
        if (!relation) return;
        self->players[request->name] = Player{request->owner, *relation};
        self->choose();
    }

    static void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
        auto self = from(data);
        if (!self) return;
        const gchar *name = nullptr, *previous = nullptr, *next = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &previous, &next);
        if (!isPlayerName(name)) return;
        // The entry goes first whether the name was given up or passed on, since it holds the old
        // owner. A new owner has to go through consider() again, and until its answers arrive
        // choose() works with the remaining players.
        self->players.erase(name);
        if (next[0] != '\0') self->consider(name);
        self->choose();
    }

    // Follows the best matching player, starting again with a full update
    // when that changes.
    void choose() {
        // The lowest relation wins: the parent process (1) beats one that only runs the same
        // program (1000). On a tie the first name in the map's order stays. The pointer refers to
        // a map key, which this loop doesn't move.
        const std::string* best = nullptr;
        for (const auto& [name, player] : players)
            if (!best || player.relation < players[*best].relation) best = &name;
        const std::string owner = best ? players[*best].owner : std::string();
        // Compared by unique bus name, so another well-known name of the same connection doesn't
        // restart anything.
        if (owner == followedOwner) return;
        if (propertyChanges) g_dbus_connection_signal_unsubscribe(connection, propertyChanges);
        propertyChanges = 0;
        followedOwner = owner;
        // Raised before the new requests are made, as they carry this number. Answers still due
        // from the previous player then differ from it and are ignored.
        ++generation;
        // With no player left the subscription is gone and the handler isn't called.
        if (owner.empty()) return;
        // Listening starts before the properties are asked for, so a change made in between still
        // arrives as a signal.
        propertyChanges = g_dbus_connection_signal_subscribe(
            connection, owner.c_str(), kProperties, "PropertiesChanged", kObjectPath, kPlayerInterface,
            G_DBUS_SIGNAL_FLAGS_NONE, &State::onPropertiesChanged, weak(), &State::freeWeak);
        getAll(owner, kRootInterface);
        getAll(owner, kPlayerInterface);
    }

    struct PropertyRequest {
        std::weak_ptr<State> state;
        std::string interface;
        unsigned generation;
    };

    void getAll(const std::string& owner, const char* interface) {
        auto* request = new PropertyRequest{weak_from_this(), interface, generation};
        g_dbus_connection_call(connection, owner.c_str(), kObjectPath, kProperties, "GetAll",
                               g_variant_new("(s)", interface), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1,
                               cancellable, &State::onProperties, request);
    }

    static void onProperties(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PropertyRequest> request(static_cast<PropertyRequest*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        auto self = request->state.lock();
        if (!reply) return;
        if (self && request->generation == self->generation) {
            GVariant* properties = g_variant_get_child_value(reply, 0);
            if (request->interface == kRootInterface) {
                GVariant* identity = g_variant_lookup_value(properties, "Identity", G_VARIANT_TYPE_STRING);
                self->playerName = identity ? stringOf(identity) : "";
                if (identity) g_variant_unref(identity);
                if (self->playerName.empty()) self->playerName = _("Media player");
            } else {
                self->firstReport(properties);
            }
            g_variant_unref(properties);
        }
        g_variant_unref(reply);
    }

    // Chromium hands over its own logo when the page's artwork is missing or
    // too small; that is no picture of the track.
    void withoutOwnIcon(PlayerItem& item) {
        if (urlSchemeIsFile(item.artURL)) {
            // Comparing means decoding many icon files, so the answer is remembered for each
            // artwork URL as long as the State lives.
            auto known = iconChecks.find(item.artURL);
            if (known == iconChecks.end()) {
                gchar* path = g_filename_from_uri(item.artURL.c_str(), nullptr, nullptr);
                // Several names are tried, since the icon may be filed under the client's icon
                // name or under its program's name. An absent process id becomes 0, which has no
                // entry in /proc and so gives an empty name that isProgramIcon() skips.
                const bool icon =
                    path && isProgramIcon(path, {client.iconName, client.names.processBinary,
                                                 programOf(static_cast<pid_t>(client.processID.value_or(0)))});
                g_free(path);
                known = iconChecks.emplace(item.artURL, icon).first;
            }
            if (known->second) item.artURL.clear();
        }
    }

    static bool urlSchemeIsFile(const std::string& url) { return url.rfind("file:", 0) == 0; }

    // The player's own name is asked first, so it is known by then.
    void firstReport(GVariant* properties) {
        MediaPlayerUpdate update;
        update.observedAt = loop.monotonic();
        GVariant* metadata = g_variant_lookup_value(properties, "Metadata", G_VARIANT_TYPE_VARDICT);
        update.item = itemOf(metadata);
        update.session = sessionOf(metadata);
        if (metadata) g_variant_unref(metadata);
        withoutOwnIcon(*update.item);
        GVariant* status = g_variant_lookup_value(properties, "PlaybackStatus", G_VARIANT_TYPE_STRING);
        update.playback = playbackOf(status).value_or(PlaybackState::Playing);
        if (status) g_variant_unref(status);
        update.playerName = playerName.empty() ? std::string(_("Media player")) : playerName;
        handler(update);
    }

    static void onPropertiesChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer data) {
        // This shared pointer keeps the State alive to the end of the function, even if the
        // handler drops the Following.
        auto self = from(data);
        if (!self) return;
        const gchar* interface = nullptr;
        GVariant* changed = nullptr;
        GVariantIter* invalidated = nullptr;
        // The interface name is borrowed from the parameters, while the dictionary and the
        // iterator are ours to release below.
        g_variant_get(parameters, "(&s@a{sv}as)", &interface, &changed, &invalidated);
        MediaPlayerUpdate update;
        update.observedAt = self->loop.monotonic();
        if (GVariant* metadata = g_variant_lookup_value(changed, "Metadata", G_VARIANT_TYPE_VARDICT)) {
            update.item = itemOf(metadata);
            update.session = sessionOf(metadata);
            g_variant_unref(metadata);
            self->withoutOwnIcon(*update.item);
        }
        if (GVariant* status = g_variant_lookup_value(changed, "PlaybackStatus", G_VARIANT_TYPE_STRING)) {
            update.playback = playbackOf(status);
            g_variant_unref(status);
        }
        // A player may announce that a property changed without sending its value. The properties
        // are then read again in full, which leads to firstReport().
        bool reread = false;
        const gchar* name = nullptr;
        while (g_variant_iter_loop(invalidated, "&s", &name))
            reread |= std::string(name) == "Metadata" || std::string(name) == "PlaybackStatus";
        g_variant_iter_free(invalidated);
        g_variant_unref(changed);
        // Unlike the first report, this carries just what changed. Signals about other properties,
        // such as the volume, don't reach the handler.
        if (update.item || update.playback) self->handler(update);
        if (reread) self->getAll(self->followedOwner, kPlayerInterface);
    }

    // Held by reference for the time stamps of updates, so the loop has to outlive the State.
    MainLoop& loop;
    CaptureApplication client;
    MediaPlayerWatcher::UpdateHandler handler;
    GCancellable* cancellable;
    // Null until connected() runs, and for good if the bus can't be reached.
    GDBusConnection* connection = nullptr;
    // Subscription ids; 0 means not subscribed.
    guint ownerChanges = 0;
    guint propertyChanges = 0;
    std::map<std::string, Player> players;  // well-known name → matching player
    // Unique bus name of the player being followed, empty when there is none.
    std::string followedOwner;
    std::string playerName;
    // Picture files already compared with the program's icon.
    std::map<std::string, bool> iconChecks;
    // Counts changes of the followed player; answers for an earlier one are dropped.
    unsigned generation = 0;
};

// The caller's handle on a following. It holds the one lasting strong reference to the State;
// callbacks take others only while they run.
class Following : public MediaPlayerFollowing {
public:
    explicit Following(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// Hands the connection to the following, if it is still there.
void connectedTo(GDBusConnection* bus, gpointer data) {
    std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
    auto self = weak->lock();
    // Null when connecting failed or was cancelled; the following then stays silent.
    if (!bus) return;
    if (!self) {
        // The following ended while the connection was being made, so no destructor is left to
        // drop this reference.
        g_object_unref(bus);
        return;
    }
    self->connected(bus);
}

void onBus(GObject*, GAsyncResult* result, gpointer data) {
    connectedTo(g_dbus_connection_new_for_address_finish(result, nullptr), data);
}

void onSessionBus(GObject*, GAsyncResult* result, gpointer data) {
    connectedTo(g_bus_get_finish(result, nullptr), data);
}

}  // namespace

bool isProgramIcon(const std::string& path, const std::vector<std::string>& iconNames) {
    auto picture = thumbnail(path);
    if (!picture) return false;
    for (const std::string& name : iconNames) {
        // An icon name is one file name; a slash in it would lead out of the icon folders.
        if (name.empty() || name.find('/') != std::string::npos) continue;
        for (const std::string& file : iconFiles(name)) {
            if (::access(file.c_str(), R_OK) != 0) continue;
            auto icon = thumbnail(file);
            if (!icon || icon->size() != picture->size()) continue;
            // Sums the differences over all colour values. For 3072 values the limit is 12288, so
            // a picture that is off by 3 everywhere matches and one that is off by 5 everywhere
            // doesn't.
            long difference = 0;
            for (std::size_t i = 0; i < icon->size(); ++i) difference += std::abs(int((*icon)[i]) - int((*picture)[i]));
            // A few levels on average: the same artwork, rendered apart.
            if (difference <= static_cast<long>(icon->size()) * 4) return true;
        }
    }
    return false;
}

// Climbs from the client towards the root and counts the steps. If client 300 has parent 200 and
// that has parent 100, player 100 gives 2. A player that is a child of the client isn't met on
// this path and can only match by program.
std::optional<int> playerRelation(pid_t player, pid_t client, const std::string& clientBinary) {
    pid_t at = client;
    for (int depth = 0; depth <= kMostAncestors && at > 0; ++depth) {
        if (at == player) return depth;
        auto parent = parentOf(at);
        if (!parent || *parent == at) break;
        at = *parent;
    }
    const std::string program = programOf(player);
    // The binary name recorded for the client is a second chance when its process has ended or
    // can't be read.
    if (sameProgram(program, programOf(client)) || sameProgram(program, clientBinary)) return kSameProgram;
    return std::nullopt;
}

GioMediaPlayerWatcher::GioMediaPlayerWatcher(MainLoop& loop, std::string busAddress)
    : loop_(loop), busAddress_(std::move(busAddress)) {}

std::unique_ptr<MediaPlayerFollowing> GioMediaPlayerWatcher::follow(const CaptureApplication& client,
                                                                    UpdateHandler onUpdate) {
    auto state = std::make_shared<State>(loop_, client, std::move(onUpdate));
    // Owned by the pending connection and deleted in connectedTo(), which runs on failure as well.
    auto* weak = new std::weak_ptr<State>(state);
    if (busAddress_.empty()) {
        g_bus_get(G_BUS_TYPE_SESSION, state->cancellable, &onSessionBus, weak);
    } else {
        // A connection of its own, unlike the shared one above. The message bus flag makes GIO
        // register with the bus daemon and obtain a unique name, which calls and signals through a
        // bus need.
        g_dbus_connection_new_for_address(
            busAddress_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, state->cancellable, &onBus, weak);
    }
    return std::make_unique<Following>(std::move(state));
}

}  // namespace karvona::platform
