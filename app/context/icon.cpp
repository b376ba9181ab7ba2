// The default window icon: Tavrin's mark, a white "T" over a teal rounded
// square, computed at compile time into read-only data.
#include <array>
#include <cstdint>

#include "app/context/generated_context.hpp"

namespace tavrin::app {
namespace {

constexpr int kSize = 32;

// Transparent pixels per row at each corner: 4 + 2 + 1 + 1 = 8 a corner.
constexpr int corner_cut(int row) {
  constexpr int cuts[] = {4, 2, 1, 1};
  int from_edge = row < kSize / 2 ? row : kSize - 1 - row;
  return from_edge < 4 ? cuts[from_edge] : 0;
}

constexpr std::array<std::uint8_t, kSize * kSize * 4> make_icon() {
  std::array<std::uint8_t, kSize * kSize * 4> px{};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      std::uint8_t* p = &px[(y * kSize + x) * 4];
      int cut = corner_cut(y);
      if (x < cut || x >= kSize - cut) continue;  // stays 0, 0, 0, 0
      bool bar = y >= 7 && y <= 11 && x >= 7 && x <= 24;
      bool stem = y >= 7 && y <= 25 && x >= 13 && x <= 18;
      if (bar || stem) {
        p[0] = 250, p[1] = 250, p[2] = 247;
      } else {
        // A slight top-to-bottom shade of the brand teal.
        p[0] = static_cast<std::uint8_t>(22 + y / 4);
        p[1] = static_cast<std::uint8_t>(120 - y);
        p[2] = static_cast<std::uint8_t>(128 - y);
      }
      p[3] = 255;
    }
  }
  return px;
}

constexpr auto kIconPixels = make_icon();

}  // namespace

webview::RgbaImage default_window_icon() {
  return {kSize, kSize, std::span<const std::uint8_t>(kIconPixels)};
}

}  // namespace tavrin::app
