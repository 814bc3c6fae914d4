/*
 * Shortens levels to four significant digits for storage and reduces an envelope to one peak per
 * column for drawing. The reduction is a single pass with only the current column's peak held
 * back. Column bounds come from the announced length and the count of entries seen, so entries
 * must arrive in order.
 */
#include "library/envelope.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace karvona {
namespace {

constexpr int kSignificantDigits = 4;

// 10^k for 0 <= k <= 22, each exact in a double.
double exactPowerOfTen(int k) {
    double p = 1;
    while (k-- > 0) p *= 10;
    return p;
}

}  // namespace

double compactLevel(double level) {
    if (!std::isfinite(level) || level == 0) return level;
    const double magnitude = std::fabs(level);
    // Decimal places that leave four digits before the point: 0.0123456 gives 5, so 1234.56 rounds
    // to 1235 and becomes 0.01235.
    const int shift = kSignificantDigits - 1 - static_cast<int>(std::floor(std::log10(magnitude)));
    double rounded;
    if (shift >= 0 && shift <= 22) {
        // An integer divided by an exact power of ten is the double nearest
        // to the decimal, so it is written with at most four digits.
        const double scale = exactPowerOfTen(shift);
        rounded = std::nearbyint(magnitude * scale) / scale;
    } else if (shift < 0 && shift >= -22) {
        const double scale = exactPowerOfTen(-shift);
        rounded = std::nearbyint(magnitude / scale) * scale;
    } else {
        // Powers of ten past 10^22 are not exact in a double, so decimal text does the rounding.
        char text[32];
        std::snprintf(text, sizeof text, "%.*g", kSignificantDigits, magnitude);
        rounded = std::strtod(text, nullptr);
    }
    return std::copysign(rounded, level);
}

void compactEnvelope(Json& document) {
    if (!document.is_object()) return;
    auto it = document.find("envelope");
    if (it == document.end() || !it->is_array()) return;
    for (auto& level : *it)
        if (level.is_number_float()) level = compactLevel(level.get<double>());
}

EnvelopeDownsampler::EnvelopeDownsampler(std::size_t length, std::size_t columns)
    : length_(length), columns_(std::max<std::size_t>(columns, 1)) {}

void EnvelopeDownsampler::add(double level) {
    // The negated test also catches NaN, which would otherwise stick in best_ through every
    // std::max.
    if (!(level > 0) || !std::isfinite(level)) level = 0;
    ++seen_;
    if (length_ <= columns_) {
        levels_.push_back(level);
        return;
    }
    // With 10 entries and 4 columns the bounds are 2, 5 and 7, so the third entry closes the first
    // column.
    if (open_ && seen_ <= columnEnd_) {
        best_ = std::max(best_, level);
        return;
    }
    if (open_) {
        levels_.push_back(best_);
        ++column_;
    }
    // The last column takes whatever comes, should more entries arrive than
    // were announced.
    columnEnd_ = column_ + 1 >= columns_ ? static_cast<std::size_t>(-1) : (column_ + 1) * length_ / columns_;
    best_ = level;
    open_ = true;
}

Json EnvelopeDownsampler::take() {
    // No later entry closes the last column, so its peak is added here.
    if (open_) levels_.push_back(best_);
    open_ = false;
    return std::move(levels_);
}

Json downsampledEnvelope(const Json& envelope, std::size_t columns) {
    if (!envelope.is_array()) return Json::array();
    EnvelopeDownsampler sampler(envelope.size(), columns);
    for (const auto& level : envelope) sampler.add(level.is_number() ? level.get<double>() : 0.0);
    return sampler.take();
}

}  // namespace karvona
