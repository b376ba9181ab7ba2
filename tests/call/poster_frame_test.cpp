#include "call/poster_frame.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>

#include "tests/support/tool_util.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

I420Frame uniform(std::uint64_t w, std::uint64_t h, std::uint8_t y, std::uint8_t u = 128,
                  std::uint8_t v = 128) {
  I420Frame f{{}, w, h};
  std::uint64_t c = (w / 2) * (h / 2);
  f.data.assign(w * h, y);
  f.data.insert(f.data.end(), c, u);
  f.data.insert(f.data.end(), c, v);
  return f;
}

std::array<std::uint8_t, 3> pixel(const RgbImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.rgb.data() + (static_cast<std::size_t>(y) * img.width + x) * 3;
  return {p[0], p[1], p[2]};
}

TEST(PosterFrame, ScalesByWholeSteps) {
  struct Case {
    std::uint64_t w, h;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> out;
  };
  const Case cases[] = {
      {1280, 720, {{320, 180}}}, {640, 480, {{320, 240}}}, {1920, 1080, {{320, 180}}},
      {320, 240, {{320, 240}}},  {2, 2, {{2, 2}}},         {2, 2000, std::nullopt},
      {1, 100, std::nullopt},    {100, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto img = poster_rgb(uniform(c.w, c.h, 16));
    ASSERT_EQ(img.has_value(), c.out.has_value());
    if (img) {
      EXPECT_EQ(std::pair(img->width, img->height), *c.out);
    }
  }
  I420Frame short_frame = uniform(64, 48, 16);
  short_frame.data.pop_back();
  EXPECT_FALSE(poster_rgb(short_frame).has_value());
  EXPECT_FALSE(make_poster_frame(short_frame).has_value());
}

TEST(PosterFrame, ConvertsWithLimitedRangeCoefficients) {
  struct Case {
    std::uint8_t y, u, v;
    std::array<std::uint8_t, 3> rgb;
  };
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0}},        {235, 128, 128, {254, 254, 254}},  // 1.164 * 219 truncates
      {255, 128, 128, {255, 255, 255}},                                    // clamped
      {16, 128, 255, {202, 0, 0}},      {16, 255, 128, {0, 0, 255}},
  };
  for (const Case& c : cases) {
    auto img = poster_rgb(uniform(4, 4, c.y, c.u, c.v));
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(pixel(*img, 3, 3), c.rgb) << int(c.y) << " " << int(c.u) << " " << int(c.v);
  }
}

TEST(PosterFrame, OddHeightUsesTheLastChromaRow) {
  I420Frame f = uniform(4, 5, 16);         // chroma is 2 x 2
  std::size_t v_row1 = 4 * 5 + 2 * 2 + 2;  // V plane, row 1
  f.data[v_row1] = f.data[v_row1 + 1] = 255;
  auto img = poster_rgb(f);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(pixel(*img, 0, 1), (std::array<std::uint8_t, 3>{0, 0, 0}));
  for (std::uint32_t y : {2u, 3u, 4u}) {
    EXPECT_EQ(pixel(*img, 0, y), (std::array<std::uint8_t, 3>{202, 0, 0})) << y;
  }
}

TEST(PosterFrame, JpegIsBaselineJfif444OfThePosterSize) {
  auto jpeg = make_poster_frame(uniform(1280, 720, 200, 90, 160));
  ASSERT_TRUE(jpeg.has_value());
  // SOI, then APP0 "JFIF\0" version 1.x, units 0, density 1 x 1, no thumbnail.
  ASSERT_GT(jpeg->size(), 20u);
  const std::uint8_t jfif[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  EXPECT_TRUE(std::equal(std::begin(jfif), std::end(jfif), jpeg->begin()));
  EXPECT_EQ((*jpeg)[13], 0);  // units
  EXPECT_EQ((*jpeg)[14], 0);
  EXPECT_EQ((*jpeg)[15], 1);
  EXPECT_EQ((*jpeg)[16], 0);
  EXPECT_EQ((*jpeg)[17], 1);
  EXPECT_EQ((*jpeg)[18], 0);  // thumbnail width
  EXPECT_EQ((*jpeg)[19], 0);
  // Baseline DCT frame marker.
  bool sof0 = false;
  for (std::size_t i = 0; i + 1 < jpeg->size(); ++i)
    sof0 |= (*jpeg)[i] == 0xFF && (*jpeg)[i + 1] == 0xC0;
  EXPECT_TRUE(sof0);

  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = -1, space = -1;
  ASSERT_EQ(tjDecompressHeader3(tj, jpeg->data(), jpeg->size(), &w, &h, &sub, &space), 0);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 180);
  EXPECT_EQ(sub, TJSAMP_444);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * h * 3));
  ASSERT_EQ(tjDecompress2(tj, jpeg->data(), jpeg->size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  auto expected = pixel(*poster_rgb(uniform(1280, 720, 200, 90, 160)), 100, 100);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[(100 * 320 + 100) * 3 + c], expected[c], 3);

  if (auto probe = tavrin::test::ffprobe_streams(*jpeg, "jpg")) {
    EXPECT_NE(probe->find("width=320"), std::string::npos) << *probe;
    EXPECT_NE(probe->find("height=180"), std::string::npos) << *probe;
  }
}

TEST(PosterFrameSlots, KeepsTheFirstSettledFrame) {
  using Clock = PosterFrameSlots::Clock;
  const Clock::time_point t0{};
  auto frame = [](std::uint8_t tag) { return I420Frame{{tag}, 1, 1}; };
  struct Offer {
    Clock::duration at;
    bool kept;
  };
  struct Case {
    const char* name;
    std::vector<Offer> offers;
    std::optional<std::uint8_t> taken;  // tag of the frame taken at the end
  };
  const Case cases[] = {
      {"late frame wins",
       {{100ms, false},
        {900ms, true},
        {1000ms, false},
        {1599ms, false},
        {1600ms, true},
        {2000ms, false}},
       4},
      {"short recording keeps the first frame after the deadline",
       {{0ms, false}, {800ms, true}, {900ms, false}},
       1},
      {"ends before the deadline", {{0ms, false}, {700ms, false}}, std::nullopt},
      {"a camera that starts late settles from its own first frame",
       {{1000ms, true}, {2000ms, false}, {2500ms, true}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PosterFrameSlots slots;
    slots.arm(800ms, t0);
    std::uint8_t tag = 0;
    for (const Offer& o : c.offers) {
      I420Frame f = frame(tag++);
      EXPECT_EQ(slots.offer(f, t0 + o.at), o.kept) << tag - 1;
      EXPECT_EQ(f.data.empty(), o.kept);  // a kept frame's buffer moves
    }
    auto taken = slots.take();
    ASSERT_EQ(taken.has_value(), c.taken.has_value());
    if (taken) {
      EXPECT_EQ(taken->data, std::vector<std::uint8_t>{*c.taken});
    }
    // Taking disarms until the next arm.
    I420Frame after = frame(9);
    EXPECT_FALSE(slots.offer(after, t0 + 10s));
    EXPECT_FALSE(slots.take().has_value());
  }
  PosterFrameSlots unarmed;
  I420Frame f = frame(1);
  EXPECT_FALSE(unarmed.offer(f));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
