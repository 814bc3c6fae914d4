#include "library/level_list.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The listing must check every level of a long recording (an hour holds
// 180,000) for the reply to agree with the whole read, yet the JSON parser
// checks a number only when it is asked for it: one get_double a level made
// a first listing four times the CPU time of stepping over the array, and
// simdjson's DOM parser, which checks them all while it builds its tape, is
// slower still (for an hour's 1.3 MB: stepping over 0.25 ms, each level
// asked for 1.3 ms more, the DOM 1.7 ms more, this check 0.1-0.2 ms more).
// No library checks number grammar in bulk. So the levels are checked 64
// bytes at a time, as bit masks of their character classes, against the one
// narrow form the app writes; anything else goes to the parser. Each rule is
// about a character and its neighbours (a point sits between digits, a comma
// follows one, ...), which masks shifted by a position or three state for a
// whole block at once.

namespace karvona {
namespace {

// Bit i is set when byte i of the block is of the class.
struct Classes {
    std::uint64_t digit = 0, zero = 0, dot = 0, comma = 0, minus = 0, e = 0;
    std::uint64_t other() const { return ~(digit | dot | comma | minus | e); }
};

Classes classifyBytes(const char* p) {
    Classes c;
    for (int i = 0; i < 64; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        const char ch = p[i];
        if (ch >= '0' && ch <= '9') c.digit |= bit;
        if (ch == '0') c.zero |= bit;
        if (ch == '.') c.dot |= bit;
        if (ch == ',') c.comma |= bit;
        if (ch == '-') c.minus |= bit;
        if (ch == 'e') c.e |= bit;
    }
    return c;
}

#if defined(__x86_64__)
// SSE2 is part of every x86-64.
Classes classifySse2(const char* p) {
    const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9), dot = _mm_set1_epi8('.'),
                  comma = _mm_set1_epi8(','), minus = _mm_set1_epi8('-'), e = _mm_set1_epi8('e');
    Classes c;
    for (int at = 0; at < 64; at += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const __m128i offset = _mm_sub_epi8(v, zero);
        auto bits = [at](__m128i m) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)) & 0xFFFFu) << at;
        };
        c.digit |= bits(_mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset));
        c.zero |= bits(_mm_cmpeq_epi8(v, zero));
        c.dot |= bits(_mm_cmpeq_epi8(v, dot));
        c.comma |= bits(_mm_cmpeq_epi8(v, comma));
        c.minus |= bits(_mm_cmpeq_epi8(v, minus));
        c.e |= bits(_mm_cmpeq_epi8(v, e));
    }
    return c;
}

[[gnu::target("avx2")]] inline std::uint64_t avx2Bits(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

[[gnu::target("avx2")]] inline Classes classifyAvx2(const char* p) {
    const __m256i zero = _mm256_set1_epi8('0'), nine = _mm256_set1_epi8(9), dot = _mm256_set1_epi8('.'),
                  comma = _mm256_set1_epi8(','), minus = _mm256_set1_epi8('-'), e = _mm256_set1_epi8('e');
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i lowOffset = _mm256_sub_epi8(low, zero), highOffset = _mm256_sub_epi8(high, zero);
    Classes c;
    c.digit = avx2Bits(_mm256_cmpeq_epi8(_mm256_min_epu8(lowOffset, nine), lowOffset),
                       _mm256_cmpeq_epi8(_mm256_min_epu8(highOffset, nine), highOffset));
    c.zero = avx2Bits(_mm256_cmpeq_epi8(low, zero), _mm256_cmpeq_epi8(high, zero));
    c.dot = avx2Bits(_mm256_cmpeq_epi8(low, dot), _mm256_cmpeq_epi8(high, dot));
    c.comma = avx2Bits(_mm256_cmpeq_epi8(low, comma), _mm256_cmpeq_epi8(high, comma));
    c.minus = avx2Bits(_mm256_cmpeq_epi8(low, minus), _mm256_cmpeq_epi8(high, minus));
    c.e = avx2Bits(_mm256_cmpeq_epi8(low, e), _mm256_cmpeq_epi8(high, e));
    return c;
}
#endif

// The grammar: (0|[1-9][0-9]*)(.[0-9]+)?(e-[0-9][0-9])?, the form in which
// the app writes levels (never below zero; exponents with two digits), with
// a comma between two. Blocks are fed in order; each mask is shifted with
// the last bits of the block before carried in.
class Grammar {
public:
    // False when the block breaks a rule; `valid` marks its bytes of the text.
    [[gnu::always_inline]] bool block(const Classes& c, std::uint64_t valid, bool first) {
        const std::uint64_t pDigit = after(c.digit, lastDigit_), pDot = after(c.dot, lastDot_), pE = after(c.e, lastE_),
                            pComma = after(c.comma, lastComma_);
        // The third byte after each minus.
        const std::uint64_t thirdAfterMinus = (c.minus << 3) | (lastMinus_ >> 61);
        lastMinus_ = c.minus;
        const std::uint64_t start = pComma | (first ? 1 : 0);
        std::uint64_t bad = c.other();
        // A point, an e or a comma follows a digit, and a minus follows an e
        // and nothing else does: so a number starts with a digit, a point
        // sits between digits (the text ends in one), and an exponent is e-
        // and a digit.
        bad |= (c.dot | c.e | c.comma) & ~pDigit;
        bad |= pE ^ c.minus;
        // A comma three bytes on: two exponent digits end the number.
        bad |= thirdAfterMinus & ~c.comma;
        // No zero leads a longer integer part.
        bad |= after(c.zero & start, lastLeadingZero_) & c.digit;
        // One point at most: the next point or comma after a point is a
        // comma. Adding the bits after each point to the run of other bytes
        // carries each to that next one.
        const std::uint64_t markers = c.dot | c.comma;
        std::uint64_t landed = 0;
        const bool over = __builtin_add_overflow(pDot, ~markers, &landed);
        const bool carried = __builtin_add_overflow(landed, carry_, &landed);
        carry_ = over || carried ? 1 : 0;
        bad |= landed & c.dot;
        return !(bad & valid);
    }

private:
    // Bit i tells about byte i-1.
    [[gnu::always_inline]] static std::uint64_t after(std::uint64_t mask, std::uint64_t& last) {
        const std::uint64_t moved = (mask << 1) | (last >> 63);
        last = mask;
        return moved;
    }
    std::uint64_t lastDigit_ = 0, lastDot_ = 0, lastE_ = 0, lastComma_ = 0, lastMinus_ = 0, lastLeadingZero_ = 0;
    std::uint64_t carry_ = 0;
};

template <Classes (*classify)(const char*)>
[[gnu::always_inline]] inline bool plainLevels(std::string_view array) {
    if (array.size() < 2 || array.front() != '[' || array.back() != ']') return false;
    const std::string_view text = array.substr(1, array.size() - 2);
    if (text.empty()) return true;
    // The rules see a number's neighbours; its end is seen here.
    if (text.back() < '0' || text.back() > '9') return false;
    Grammar grammar;
    std::size_t at = 0;
    for (; at + 64 <= text.size(); at += 64) {
        const Classes c = classify(text.data() + at);
        // A comma in every block but the last keeps each number under 128
        // characters: its integer part stays far from a double's range.
        if (!grammar.block(c, ~std::uint64_t{0}, at == 0) || (!c.comma && at + 64 < text.size())) return false;
    }
    if (at == text.size()) return true;
    char tail[64];
    std::memset(tail, ' ', sizeof tail);
    std::memcpy(tail, text.data() + at, text.size() - at);
    return grammar.block(classify(tail), (std::uint64_t{1} << (text.size() - at)) - 1, at == 0);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] bool plainLevelsAvx2(std::string_view array) { return plainLevels<classifyAvx2>(array); }

bool hasAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

}  // namespace

bool isPlainLevelList(std::string_view array) {
#if defined(__x86_64__)
    return hasAvx2() ? plainLevelsAvx2(array) : plainLevels<classifySse2>(array);
#else
    return plainLevels<classifyBytes>(array);
#endif
}

std::optional<bool> isPlainLevelList(std::string_view array, LevelListScan scan) {
    switch (scan) {
        case LevelListScan::Bytewise: return plainLevels<classifyBytes>(array);
#if defined(__x86_64__)
        case LevelListScan::Sse2: return plainLevels<classifySse2>(array);
        case LevelListScan::Avx2:
            if (hasAvx2()) return plainLevelsAvx2(array);
            break;
#else
        default: break;
#endif
    }
    return std::nullopt;
}

}  // namespace karvona
