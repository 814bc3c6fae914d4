/*
 * Holds the quick check isPlainLevelList to the verdict of the JSON parser. Well-written lists
 * must pass and flawed ones must fail, each through everyWay, which also compares the separate
 * scans with the default answer. The last test puts random lists into document files: what the
 * quick check accepts must parse, and the reader's read and summarize must succeed or fail
 * together, with the same reason.
 */
#include "library/level_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "library/document_reader.h"
#include "library/envelope.h"
#include "support/temp_dir.h"

namespace karvona {
namespace {

// The check's answer, the same every way this processor can do it.
bool everyWay(const std::string& text) {
    const bool answer = isPlainLevelList(text);
    for (const auto scan : {LevelListScan::Bytewise, LevelListScan::Sse2, LevelListScan::Avx2}) {
        // A scan may give no answer at all; it is then passed over instead of counted as a
        // disagreement.
        if (const auto other = isPlainLevelList(text, scan)) {
            EXPECT_EQ(*other, answer) << static_cast<int>(scan);
        }
    }
    return answer;
}

TEST(LevelList, LevelsAsTheAppWritesThemPassTheQuickCheck) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> exponent(-12, 0.5);
    for (const bool compact : {true, false})
        for (const std::size_t length : {0, 1, 10, 63, 64, 65, 3000}) {
            Json levels = Json::array();
            for (std::size_t i = 0; i < length; ++i) {
                // A power of ten is never zero, so exact zeros are mixed in at every 17th place,
                // starting with the first.
                const double level = i % 17 == 0 ? 0.0 : std::pow(10.0, exponent(random));
                levels.push_back(compact ? compactLevel(level) : level);
            }
            const std::string text = levels.dump();
            SCOPED_TRACE(text.substr(0, 200));
            EXPECT_TRUE(everyWay(text));
        }
    EXPECT_TRUE(isPlainLevelList("[0,1,10,0.0,1.235e-07,123500.0]"));
}

TEST(LevelList, AFlawIsSeenWhereverItFallsInTheBlocks) {
    // Most of these break the grammar of numbers or lists. The 320 nines are well formed but
    // exceed the largest double, about 1.8e308, and ':' and '/' are the ASCII neighbours of the
    // digits, which a range test off by one would let in.
    const std::string flaws[] = {
        "1.2.3", "1.25e-05.5", "01",  "1.5e-05e-05", "0.5,,0.5", "1.5e-05,,1", "0.5.", "-0..5", std::string(320, '9'),
        "0.5,",  "1.",         "1e-", "2e",          ".5",       "e-05",       "1:5",  "1/5"};
    for (const auto& flaw : flaws)
        for (std::size_t shift = 0; shift < 140; ++shift) {
            std::string text = "[";
            for (std::size_t i = 0; i < shift; ++i) text += i % 2 ? "," : "1";
            // The filler must end in a comma so that the flaw stands as an element of its own: a
            // shift of 3 gives "[1,1,". The largest shifts put it beyond the second 64-byte block.
            if (shift % 2 == 1) text += ',';
            text += flaw + "]";
            SCOPED_TRACE(text);
            EXPECT_FALSE(everyWay(text));
        }
}

// Arrays of levels as the app writes them, half of them with a piece of
// something else at one place, long enough to cross the 64-byte blocks the
// check works in.
std::string randomLevels(std::mt19937& random) {
    static const std::string pieces[] = {
        "0",     "1",  "7",   "00",   "05", "0.",   ".", "0.25", "1.5", "e-",    "e-05",  "e-5",
        "e-123", "e5", "e+5", "E-05", "-",  "-0.5", ",", ",,",   " ",   "1e400", "\"x\"", std::string(320, '9')};
    const int count = static_cast<int>(random() % 120);
    // Adding 1 keeps the divisor above zero for an empty list. If odd comes out equal to count, no
    // number matches it and the list stays unspoilt.
    const int odd = random() % 2 ? static_cast<int>(random() % (count + 1)) : -1;
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        const std::size_t start = text.size();
        text += std::to_string(random() % 3) + "." + std::to_string(random() % 10000);
        if (random() % 6 == 0) text += "e-0" + std::to_string(random() % 10);
        if (i == odd) {
            // Before, inside or after the number.
            const std::string& piece = pieces[random() % std::size(pieces)];
            // A number here has at least three characters, as in 0.0, so stepping back up to two
            // from the end stays inside it.
            text.insert(random() % 4 == 0 ? start : text.size() - random() % 3, piece);
        }
    }
    return text + "]";
}

TEST(LevelList, WhatTheQuickCheckTakesTheParserTakesAndTheListStillAgreesWithGet) {
    testing::TempDir dir;
    const std::string path = (dir.path() / "0F8FAD5B-D9CB-469F-A165-70867728950E.json").string();
    DocumentReader reader;
    std::mt19937 random(11);
    int quick = 0, slow = 0;
    for (int i = 0; i < 4000; ++i) {
        const std::string levels = randomLevels(random);
        SCOPED_TRACE(levels);
        const bool plain = everyWay(levels);
        // A fresh file: rewriting a truncated one waits for the disk.
        ::unlink(path.c_str());
        // The unnamed stream closes at the end of this statement, so the text is in the file
        // before it is read.
        std::ofstream(path, std::ios::binary) << R"({"title":"x","envelope":)" << levels << "}";

        // The whole read checks each level with the parser.
        std::string readReason, listReason;
        const auto whole = reader.read(path, readReason);
        // Only acceptance promises something. A list the quick check refuses may still parse, so
        // that branch expects nothing of the read.
        if (plain) {
            ASSERT_TRUE(whole.has_value()) << readReason;
            ++quick;
        } else {
            ++slow;
        }

        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The descriptor stays the test's to close, and is closed before the assertions because a
        // failing ASSERT leaves the test at once.
        const auto summary = reader.summarize(fd, path, listReason);
        ::close(fd);
        ASSERT_EQ(summary.has_value(), whole.has_value()) << listReason << " / " << readReason;
        EXPECT_EQ(listReason, readReason);
    }
    // Both ways were taken often.
    EXPECT_GT(quick, 500);
    // Without these minimums, a change to the generator could leave one of the branches untested
    // while the test still passed.
    EXPECT_GT(slow, 500);
}

}  // namespace
}  // namespace karvona
