// Whole-buffer deflate and inflate of stream data: what the writer packs
// reads back the same through qpdf's own decoder (zlib) and through ours.
#include <gtest/gtest.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pdf/flate.hpp"

namespace tavrin::pdf {
namespace {

// The bytes qpdf decodes from a stream holding `packed` as Flate data.
std::string qpdf_inflated(const std::string& packed) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFObjectHandle stream = pdf.newStream();
  stream.replaceStreamData(packed, QPDFObjectHandle::newName("/FlateDecode"),
                           QPDFObjectHandle::newNull());
  std::shared_ptr<Buffer> data = stream.getStreamData(qpdf_dl_generalized);
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

std::string random_bytes(std::mt19937& rng, std::size_t size) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Page-like text: repeated operators with changing numbers.
std::string content_text(std::mt19937& rng, std::size_t size) {
  std::string s;
  while (s.size() < size)
    s += "BT /F1 12 Tf 72 " + std::to_string(rng() % 800) + " Td (Line " +
         std::to_string(rng() % 1000) + ") Tj ET\n";
  s.resize(size);
  return s;
}

// Many symbols of geometric frequencies in random order: deep code trees
// that have to be cut to the format's longest code.
std::string skewed(std::mt19937& rng, std::size_t size) {
  std::string s(size, '\0');
  for (char& c : s) {
    unsigned x = rng(), k = 0;
    while ((x & 1) && k < 31) x >>= 1, ++k;
    c = static_cast<char>(k * 7 + rng() % 5);
  }
  return s;
}

// Fibonacci frequencies over 24 byte values, shuffled.
std::string fibonacci(std::mt19937& rng) {
  std::string s;
  std::uint32_t a = 1, b = 1;
  for (int symbol = 0; symbol < 24; ++symbol) {
    s.append(std::min<std::size_t>(a, 60000 - s.size()), static_cast<char>(symbol));
    const std::uint32_t c = a + b;
    a = b;
    b = c;
  }
  std::shuffle(s.begin(), s.end(), rng);
  return s;
}

// A block repeated at the far end of the 32 KiB window.
std::string window_edge(std::mt19937& rng, std::size_t size) {
  const std::string block = random_bytes(rng, 300);
  std::string s;
  while (s.size() < size) s += block + std::string(32468, 'x');
  s.resize(size);
  return s;
}

TEST(Flate, DeflatedDataReadsBackTheSame) {
  std::mt19937 rng(7);
  const std::size_t sizes[] = {0,   1,    3,    4,     5,     8,     9,     63,    258,
                               259, 1000, 4096, 32768, 32769, 65535, 65536, 65537, 100000};
  struct Case {
    const char* kind;
    std::string data;
  };
  std::vector<Case> cases;
  for (std::size_t size : sizes) {
    cases.push_back({"random", random_bytes(rng, size)});
    cases.push_back({"one byte", std::string(size, 'a')});
    cases.push_back({"content", content_text(rng, size)});
    cases.push_back({"skewed", skewed(rng, size)});
    cases.push_back({"window edge", window_edge(rng, size)});
  }
  cases.push_back({"fibonacci", fibonacci(rng)});
  Flate flate;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + ", " + std::to_string(c.data.size()) + " bytes");
    std::optional<std::string> packed = flate.deflate(c.data);
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(qpdf_inflated(*packed), c.data);
    std::string ours = "kept ";
    ASSERT_TRUE(flate.inflate(*packed, ours));
    EXPECT_EQ(ours, "kept " + c.data);
  }
}

TEST(Flate, RepetitiveContentPacksTightly) {
  std::mt19937 rng(3);
  Flate flate;
  for (std::size_t size : {4000u, 60000u}) {
    const std::string text = content_text(rng, size);
    std::optional<std::string> packed = flate.deflate(text);
    ASSERT_TRUE(packed.has_value());
    EXPECT_LT(packed->size(), text.size() / 3) << size;
  }
}

TEST(Flate, DamagedDataIsRefusedAndLeavesTheOutput) {
  Flate flate;
  std::optional<std::string> packed = flate.deflate(std::string(5000, 'q') + "tail");
  ASSERT_TRUE(packed.has_value());
  for (std::string bad : {packed->substr(0, packed->size() / 2), std::string("\x78\x01garbage")}) {
    std::string out = "before";
    EXPECT_FALSE(flate.inflate(bad, out));
    EXPECT_EQ(out, "before");
  }
}

}  // namespace
}  // namespace tavrin::pdf
