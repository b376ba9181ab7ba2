// A JPEG photo decoded to RGBA as the QR read and the preview decode it,
// against the floor: TurboJPEG decoding the same bytes to RGBA with nothing
// else. Sizes of a noisy picture made by TurboJPEG at quality 90, 4:2:0 (as
// cameras write them): a camera's 4000x3000, a phone photo's 1920x1080 and a
// small 320x240. The same photo with bytes between its scan's data and the
// end marker, read to the warning that refuses it ("read" 0), costs what
// the intact photo does.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "media/rgba_image.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Smooth bands with noise on top, so that the scan holds real detail.
Bytes make_photo(int width, int height) {
  std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-24, 24);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const int base = (x * (c + 1) + y * (3 - c)) % 256;
        rgb[(std::size_t(y) * width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(base + noise(random), 0, 255));
      }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) != 0)
    std::abort();
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

const Bytes& photo(int width) {
  static const Bytes large = make_photo(1920, 1080), small = make_photo(320, 240);
  if (width == 4000) {
    static const Bytes camera = make_photo(4000, 3000);
    return camera;
  }
  return width == 1920 ? large : small;
}

// 62 zero bytes in front of the end marker.
Bytes padded(const Bytes& intact) {
  Bytes bytes;
  bytes.reserve(intact.size() + 62);
  bytes.assign(intact.begin(), intact.end() - 2);
  bytes.insert(bytes.end(), 62, 0x00);
  bytes.insert(bytes.end(), intact.end() - 2, intact.end());
  return bytes;
}

const Bytes& padded_photo(int width) {
  if (width == 4000) {
    static const Bytes camera = padded(photo(4000));
    return camera;
  }
  static const Bytes large = padded(photo(1920));
  return large;
}

void BM_DecodeRgbaImage(benchmark::State& state) {
  const Bytes& jpeg = photo(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto image = tavrin::media::decode_rgba_image(jpeg);
    if (!image) state.SkipWithError(image.error().chain_text().c_str());
    benchmark::DoNotOptimize(image->rgba.data());
  }
}

void BM_DecodeSkippedAfterScan(benchmark::State& state) {
  const Bytes& jpeg = padded_photo(static_cast<int>(state.range(0)));
  bool read = false;
  for (auto _ : state) {
    auto image = tavrin::media::decode_rgba_image(jpeg);
    read = image.has_value();
    benchmark::DoNotOptimize(image);
  }
  state.counters["read"] = read;
}

void BM_TurboJpegFloor(benchmark::State& state) {
  const Bytes& jpeg = photo(static_cast<int>(state.range(0)));
  tjhandle tj = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colours = 0;
  tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colours);
  for (auto _ : state) {
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), rgba.data(), width, 0, height, TJPF_RGBA, 0))
      state.SkipWithError(tjGetErrorStr2(tj));
    benchmark::DoNotOptimize(rgba.data());
  }
  tjDestroy(tj);
}

BENCHMARK(BM_DecodeRgbaImage)->Arg(4000)->Arg(1920)->Arg(320)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeSkippedAfterScan)->Arg(4000)->Arg(1920)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurboJpegFloor)->Arg(4000)->Arg(1920)->Arg(320)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
