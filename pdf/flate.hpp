// Whole-buffer zlib-format inflate and deflate that keep their state from one
// stream to the next: a pass over many pages would otherwise set up and tear
// down the compressor's tables for every content stream.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::pdf {

class Flate {
 public:
  Flate();
  ~Flate();
  Flate(const Flate&) = delete;
  Flate& operator=(const Flate&) = delete;

  // Appends the inflated bytes of one complete zlib stream to `out`; false
  // (with `out` as it was) when the data is damaged or incomplete.
  // `before_growth`, when given, is called with the room about to be taken
  // and may throw to refuse it.
  bool inflate(std::string_view data, std::string& out,
               const std::function<void(std::size_t)>& before_growth = {});
  // The zlib stream of `data` at a fast level, or nothing on failure. Small
  // data (a page's content) goes through our own single-block encoder, whose
  // tables need no setting up per call; the rest through the library.
  std::optional<std::string> deflate(std::string_view data);

 private:
  struct State;
  State* state_;
};

}  // namespace tavrin::pdf
