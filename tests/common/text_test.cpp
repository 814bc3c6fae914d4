#include "common/text.h"

#include <gtest/gtest.h>

#include "library/recording_library.h"
#include "support/scoped_language.h"

namespace karvona {
namespace {

TEST(FormatText, FillsInTheDirectivesGettextChecks) {
    EXPECT_EQ(formatText("Exported %d tracks to %s.", 3, "Music"), "Exported 3 tracks to Music.");
    // A translation may put the arguments in another order, or use one twice.
    EXPECT_EQ(formatText("%2$s: %1$d", 3, "Music"), "Music: 3");
    EXPECT_EQ(formatText("%1$s, %1$s", "a"), "a, a");
    EXPECT_EQ(formatText("100%% of %s", "Music"), "100% of Music");
    // A missing argument is left out; what is not a directive stays as written.
    EXPECT_EQ(formatText("%s and %s", "Music"), "Music and ");
    EXPECT_EQ(formatText("a lone % stays, and so does %"), "a lone % stays, and so does %");
}

TEST(Translation, EnglishWithoutALanguage) {
    EXPECT_STREQ(_("Recording stopped"), "Recording stopped");
    EXPECT_STREQ(P_("%d second", "%d seconds", 1), "%d second");
    EXPECT_STREQ(C_("no such context", "Recording stopped"), "Recording stopped");
}

TEST(Translation, GermanWithItsPluralsAndEnglishForWhatItLacks) {
    testing::ScopedLanguage german("de");
    EXPECT_STREQ(_("Recording stopped"), "Aufnahme beendet");
    RecoveryOutcome one, two;
    one.recovered = 1;
    two.recovered = 2;
    EXPECT_EQ(RecordingLibrary::recoveryMessage(one),
              "1 Aufnahme wurde wiederhergestellt, nachdem Karvona unerwartet beendet wurde.");
    EXPECT_EQ(RecordingLibrary::recoveryMessage(two),
              "2 Aufnahmen wurden wiederhergestellt, nachdem Karvona unerwartet beendet wurde.");
    EXPECT_STREQ(_("a text no catalogue has"), "a text no catalogue has");
}

TEST(Translation, PseudoLocaleMarksAndLengthensEveryText) {
    testing::ScopedLanguage pseudo("en_XA");
    const std::string text = _("Recording stopped");
    EXPECT_EQ(text.rfind("\u27E6Recording stopped ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 3), "\u27E7");
    // Placeholders come through, so the filled-in text still reads.
    EXPECT_NE(formatText(P_("%d second", "%d seconds", 5), 5).find("5 seconds"), std::string::npos);
}

}  // namespace
}  // namespace karvona
