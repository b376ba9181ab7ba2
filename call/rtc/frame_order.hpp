// The order numbered video frames go on to the decoder in: a frame waits
// until every frame it depends on has gone on, as WebRTC's reference finder
// does, and a key frame makes every older waiting frame useless.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tavrin::call::rtc {

struct AssembledFrame {
  std::vector<std::uint8_t> data;
  bool key = false;
  std::optional<std::int64_t> id;
  std::vector<std::int64_t> deps;
  std::int64_t first_arrival_us = 0;
  std::uint32_t timestamp = 0;
};

class FrameOrder {
 public:
  struct Result {
    std::vector<AssembledFrame> ready;  // in the order they go on
    bool want_key = false;              // waiting on a frame that will not come
  };

  // `frame` has its id.
  Result add(AssembledFrame frame);

 private:
  std::set<std::int64_t> emitted_;
  std::map<std::int64_t, AssembledFrame> stashed_;
  // Key frames gone on lately, by id and RTP timestamp: a second copy of one
  // (its packets retransmitted twice) is no fresh start.
  std::deque<std::pair<std::int64_t, std::uint32_t>> keys_;
  // The frame gone on last, by id and RTP timestamp: no key frame captured
  // before it goes on, and one not past its number is a fresh numbering only
  // if it was captured later.
  std::optional<std::pair<std::int64_t, std::uint32_t>> last_;
};

}  // namespace tavrin::call::rtc
