// Draws the default window icon from shapes, sampling each pixel on a fine grid so edges blend.

#include "embedded_assets_generator/default_icon_pixels.h"

#include <algorithm>
#include <cmath>

namespace quarn::config::generator {
namespace {

// 8 × 8 = 64 samples per pixel, so coverage and colour change in steps of 1/64.
constexpr int kSamples = 8;  // per axis and pixel
constexpr double kCornerRadius = 7.0;
constexpr double kRingCentreX = 16.0, kRingCentreY = 15.2, kRingOuter = 9.6, kRingInner = 6.5;
constexpr double kTailFromX = 18.2, kTailFromY = 18.2, kTailToX = 25.5, kTailToY = 25.5, kTailHalfWidth = 1.7;
constexpr double kBackground[3] = {0x1d, 0x22, 0x2c};
constexpr double kLetter[3] = {0xf1, 0xf3, 0xf7};

// Clamps the point into the inner square [7, 25] and tests its distance from that point: inner
// points give 0, while (0.5, 0.5) lies about 9.2 away and is outside.
bool in_rounded_square(double x, double y) {
    double cx = std::clamp(x, kCornerRadius, kIconSize - kCornerRadius);
    double cy = std::clamp(y, kCornerRadius, kIconSize - kCornerRadius);
    return std::hypot(x - cx, y - cy) <= kCornerRadius;
}

double distance_to_segment(double x, double y, double ax, double ay, double bx, double by) {
    double dx = bx - ax, dy = by - ay;
    // t is the projection onto the segment, clamped to [0, 1] so that points past either end
    // measure to that endpoint.
    double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
}

// The ring between radii 6.5 and 9.6 around (16, 15.2), plus the tail within 1.7 of its segment.
bool in_letter(double x, double y) {
    double r = std::hypot(x - kRingCentreX, y - kRingCentreY);
    if (r <= kRingOuter && r >= kRingInner) return true;
    return distance_to_segment(x, y, kTailFromX, kTailFromY, kTailToX, kTailToY) <= kTailHalfWidth;
}

}  // namespace

std::vector<std::uint8_t> default_icon_pixels() {
    std::vector<std::uint8_t> pixels;
    // Rows run top to bottom with four bytes R, G, B, A per pixel: 32 × 32 × 4 = 4096.
    pixels.reserve(kIconSize * kIconSize * 4);
    for (int py = 0; py < kIconSize; ++py) {
        for (int px = 0; px < kIconSize; ++px) {
            int square = 0, letter = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    double x = px + (sx + 0.5) / kSamples, y = py + (sy + 0.5) / kSamples;
                    if (!in_rounded_square(x, y)) continue;
                    ++square;
                    if (in_letter(x, y)) ++letter;
                }
            }
            // The letter lies inside the square, so its share of the covered samples sets the colour.
            double mix = square ? static_cast<double>(letter) / square : 0.0;
            // With 16 of 64 covered samples in the letter, mix is 0.25 and red is 29 + (241 − 29)
            // × 0.25 = 82.
            for (int c = 0; c < 3; ++c)
                pixels.push_back(static_cast<std::uint8_t>(std::lround(kBackground[c] + (kLetter[c] - kBackground[c]) * mix)));
            // Alpha is the covered share: 32 of 64 samples gives lround(127.5) = 128.
            pixels.push_back(static_cast<std::uint8_t>(std::lround(255.0 * square / (kSamples * kSamples))));
        }
    }
    return pixels;
}

}  // namespace quarn::config::generator
