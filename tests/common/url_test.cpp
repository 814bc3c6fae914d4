/*
 * Checks how URLs are split into parts, how percent escapes are decoded, and how file URLs become
 * normalised paths and back again. Tables hold the accepted and refused forms, and a last round
 * trip ties the two file conversions together.
 */
#include "common/url.h"

#include <gtest/gtest.h>

namespace karvona {
namespace {

TEST(URL, PartsOfTheGenericSyntax) {
    struct Case {
        const char* url;
        bool parses;
        std::string scheme;
        std::optional<std::string> host, port, query, fragment, user;
        std::string path;
    } cases[] = {
        {"karvona://start", true, "karvona", "start", {}, {}, {}, {}, ""},
        {"https://musicbrainz.org/search?query=a%20b#x",
         true,
         "https",
         "musicbrainz.org",
         {},
         "query=a%20b",
         "x",
         {},
         "/search"},
        {"http://user:pw@[::1]:8080/v2", true, "http", "[::1]", "8080", {}, {}, "user", "/v2"},
        {"file:///tmp/a.html", true, "file", "", {}, {}, {}, {}, "/tmp/a.html"},
        {"mailto:a@b", true, "mailto", {}, {}, {}, {}, {}, "a@b"},
        {"1http://x", false, "", {}, {}, {}, {}, {}, ""},
        {":nothing", false, "", {}, {}, {}, {}, {}, ""},
        {"no scheme", false, "", {}, {}, {}, {}, {}, ""},
        {"https://a b/", false, "", {}, {}, {}, {}, {}, ""},
        {"https://[::1/", false, "", {}, {}, {}, {}, {}, ""},
        {"https://host:80x/", false, "", {}, {}, {}, {}, {}, ""},
    };
    for (const auto& c : cases) {
        auto parts = parseURL(c.url);
        ASSERT_EQ(parts.has_value(), c.parses) << c.url;
        // For a refused URL the remaining columns are fillers and are not compared.
        if (!parts) continue;
        EXPECT_EQ(parts->scheme, c.scheme) << c.url;
        EXPECT_EQ(parts->host, c.host) << c.url;
        EXPECT_EQ(parts->port, c.port) << c.url;
        EXPECT_EQ(parts->query, c.query) << c.url;
        EXPECT_EQ(parts->fragment, c.fragment) << c.url;
        EXPECT_EQ(parts->user, c.user) << c.url;
        EXPECT_EQ(parts->path, c.path) << c.url;
    }
    EXPECT_EQ(urlScheme("HTTPS://x"), "https");
    EXPECT_EQ(urlScheme("1x:y"), "");
    // The escapes decode to bytes, not characters: %c3%bc becomes the two UTF-8 bytes of one
    // letter. A cut-off escape fails the whole text.
    EXPECT_EQ(percentDecode("a%41%c3%bc"), "aA\xc3\xbc");
    EXPECT_EQ(percentDecode("%4"), std::nullopt);
}

TEST(URL, StandardFormDecodesAndNormalisesPaths) {
    // In /a/./b/../b/c.html the dot goes and b/.. cancels out, leaving /a/b/c.html. An empty host,
    // localhost or no host part means this machine; another server is refused. So is %00, since a
    // zero byte would end the path early in C calls.
    struct Case {
        const char* url;
        std::optional<std::string> standard;
    } cases[] = {
        {"file:///a/b/c.html", "/a/b/c.html"},    {"file:///a/./b/../b/c.html", "/a/b/c.html"},
        {"file:///a%20b/c.html", "/a b/c.html"},  {"file://localhost/a/c.html", "/a/c.html"},
        {"file:/a/c.html", "/a/c.html"},          {"file:///a/c.html#top", "/a/c.html#top"},
        {"file://server/a/c.html", std::nullopt}, {"file:///a/%zz.html", std::nullopt},
        {"file:///a/%2", std::nullopt},           {"file:///a/%00x", std::nullopt},
        {"https:///a/c.html", std::nullopt},      {"relative.html", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(standardizedFileURL(c.url), c.standard) << c.url;
    // Unescaped, # and ? would start a fragment or a query and cut the name short; the slashes
    // stay as separators.
    EXPECT_EQ(fileURL("/tmp/a b/ü#?.html"), "file:///tmp/a%20b/%C3%BC%23%3F.html");
    EXPECT_EQ(standardizedFileURL(fileURL("/tmp/a b/ü#?.html")), "/tmp/a b/ü#?.html");
}

}  // namespace
}  // namespace karvona
