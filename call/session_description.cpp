#include "call/session_description.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"

namespace tavrin::call {
namespace {

// One reply from a WebRTC callback to the thread that waits for it. The
// sending side may be copied into the callback any number of times; when the
// last copy goes without a reply the channel counts as closed, so a dropped
// callback ends the wait at once. A reply after the waiter gave up lands in
// state nobody reads any more.
template <typename T>
class DescriptionReply {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool closed = false;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Sender() { close(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void send(T value) {
      std::lock_guard lock(state_->mutex);
      if (state_->value || state_->closed) return;
      state_->value = std::move(value);
      state_->changed.notify_all();
    }

   private:
    void close() {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->changed.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  DescriptionReply() : state_(std::make_shared<State>()) {}

  std::shared_ptr<Sender> sender() const { return std::make_shared<Sender>(state_); }

  // The reply, or none when the wait ran out or every sender went unanswered.
  std::optional<T> wait() {
    const auto limit = timings().call_description_timeout;
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock lock(state_->mutex);
    const auto ready = [&] { return state_->value.has_value() || state_->closed; };
    if (limit > std::chrono::steady_clock::time_point::max() - now) {
      state_->changed.wait(lock, ready);
    } else {
      state_->changed.wait_until(lock, now + limit, ready);
    }
    return std::move(state_->value);
  }

 private:
  std::shared_ptr<State> state_;
};

using DescriptionResult = std::expected<std::string, std::string>;
using SetResult = std::expected<void, std::string>;

// The completion of a set request, whichever side it was for.
void report_description_result(DescriptionReply<SetResult>::Sender& reply, SetResult result) {
  reply.send(std::move(result));
}

std::string sdp_ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string_view> split_sdp_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  for (auto at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", from)) {
    lines.push_back(text.substr(from, at - from));
    from = at + 2;
  }
  lines.push_back(text.substr(from));
  return lines;
}

// Where each line of a description stands: in which media section (0 before
// the first "m=" line, then counting from 1) and whether that is video.
struct SdpLinePlace {
  std::size_t section = 0;
  bool video = false;
};

std::vector<SdpLinePlace> place_sdp_lines(const std::vector<std::string_view>& lines) {
  std::vector<SdpLinePlace> places;
  places.reserve(lines.size());
  SdpLinePlace place;
  for (const auto line : lines) {
    if (line.size() >= 2 && line.starts_with("m=")) {
      ++place.section;
      place.video = line.size() >= 7 && line.starts_with("m=video");
    }
    places.push_back(place);
  }
  return places;
}

bool in_keep_list(const std::vector<std::string>& keep, std::string_view token) {
  return std::find(keep.begin(), keep.end(), token) != keep.end();
}

// The payload token of a codec attribute line, or none for other lines.
std::optional<std::string_view> codec_attribute_token(std::string_view line) {
  for (const std::string_view prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:", "a=packetization:"}) {
    if (!line.starts_with(prefix)) continue;
    const auto rest = line.substr(prefix.size());
    return rest.substr(0, rest.find_first_of(": "));
  }
  return std::nullopt;
}

std::string rewrite_video_media_line(std::string_view line, const std::vector<std::string>& keep) {
  std::string out;
  std::size_t from = 0;
  for (int piece = 0; piece < 3 && from <= line.size(); ++piece) {
    const auto space = line.find(' ', from);
    const auto end = space == std::string_view::npos ? line.size() : space;
    if (piece > 0) out += ' ';
    out += line.substr(from, end - from);
    if (space == std::string_view::npos) break;
    from = space + 1;
  }
  out += ' ';
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (i > 0) out += ' ';
    out += keep[i];
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> await_session_description(rtc::PeerConnection& pc,
                                                                  rtc::SdpType kind,
                                                                  bool ice_restart) {
  rtc::OfferOptions options;
  options.raw_packetization = true;
  options.ice_restart = ice_restart;

  DescriptionReply<DescriptionResult> reply;
  auto done = [sender = reply.sender()](DescriptionResult result) {
    sender->send(std::move(result));
  };
  if (kind == rtc::SdpType::Offer) {
    pc.create_offer(options, std::move(done));
  } else {
    pc.create_answer(options, std::move(done));
  }
  auto result = reply.wait();
  if (!result) return std::unexpected(std::string("description timed out"));
  if (!*result) return std::unexpected("create description: " + result->error());
  return std::move(**result);
}

std::expected<void, std::string> set_session_description(rtc::PeerConnection& pc,
                                                         DescriptionSide side, rtc::SdpType kind,
                                                         const std::string& sdp) {
  if (auto parsed = rtc::check_session_description(kind, sdp); !parsed) {
    return std::unexpected("parse description: " + parsed.error());
  }
  DescriptionReply<SetResult> reply;
  {
    // The binding applies descriptions before it returns; the reply still
    // goes through the channel so a slower binding only changes this call.
    auto sender = reply.sender();
    report_description_result(*sender, side == DescriptionSide::Local
                                           ? pc.set_local_description(kind, sdp)
                                           : pc.set_remote_description(kind, sdp));
  }
  auto result = reply.wait();
  if (!result) return std::unexpected(std::string("set description timed out"));
  if (!*result) return std::unexpected("set description: " + result->error());
  return {};
}

std::string munge_sdp_video_sections(std::string_view sdp, std::string_view codec) {
  const auto lines = split_sdp_lines(sdp);
  const auto places = place_sdp_lines(lines);
  const std::string needle = sdp_ascii_upper(codec) + "/";

  // Payload types of the codec, then their retransmission payload types,
  // one list for the whole description. Sections where the codec was found
  // are rewritten; the others stay as they are.
  std::vector<std::string> keep;
  std::vector<bool> carries_codec(places.empty() ? 1 : places.back().section + 1, false);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!places[i].video || !lines[i].starts_with("a=rtpmap:")) continue;
    const auto rest = lines[i].substr(9);
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    if (sdp_ascii_upper(rest.substr(space + 1)).starts_with(needle)) {
      keep.emplace_back(rest.substr(0, space));
      carries_codec[places[i].section] = true;
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!places[i].video || !lines[i].starts_with("a=fmtp:")) continue;
    const auto rest = lines[i].substr(7);
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    auto parameters = rest.substr(space + 1);
    while (true) {
      const auto semicolon = parameters.find(';');
      const auto piece = trim_unicode_white_space(parameters.substr(0, semicolon));
      if (piece.starts_with("apt=") && in_keep_list(keep, piece.substr(4))) {
        keep.emplace_back(rest.substr(0, space));
        break;
      }
      if (semicolon == std::string_view::npos) break;
      parameters.remove_prefix(semicolon + 1);
    }
  }

  std::string out;
  out.reserve(sdp.size());
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    const auto place = places[i];
    std::string rewritten;
    bool drop = false;
    if (place.video && carries_codec[place.section]) {
      if (line.size() >= 2 && line.starts_with("m=")) {
        rewritten = rewrite_video_media_line(line, keep);
      } else if (const auto token = codec_attribute_token(line)) {
        drop = *token != "*" && !in_keep_list(keep, *token);
      }
    }
    if (drop) continue;
    if (!first) out += "\r\n";
    first = false;
    out += rewritten.empty() ? line : std::string_view(rewritten);
  }
  return out;
}

void apply_screen_sender_parameters(const std::vector<std::shared_ptr<rtc::RtpSender>>& senders,
                                    bool active) {
  if (senders.empty()) return;
  const auto count = static_cast<std::int64_t>(std::min<std::size_t>(senders.size(), INT32_MAX));
  const int bitrate = static_cast<int>(std::max<std::int64_t>(2'500'000 / count, 400'000));
  for (const auto& sender : senders) {
    auto parameters = sender->get_parameters();
    parameters.degradation_preference = rtc::DegradationPreference::MaintainResolution;
    for (auto& encoding : parameters.encodings) {
      encoding.active = active;
      encoding.max_bitrate_bps = bitrate;
      encoding.max_framerate = 15;
      if (active) encoding.request_key_frame = true;
    }
    if (auto set = sender->set_parameters(parameters); !set) {
      log::event(log::Level::Warn, "tavrin_call", "screen sender parameters",
                 {{"error", set.error()}});
    }
  }
}

std::string rewrite_opus_answer(std::string_view answer) {
  std::optional<std::string_view> payload;
  for (std::size_t from = 0; from <= answer.size();) {
    const auto end = std::min(answer.find('\n', from), answer.size());
    auto line = answer.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("a=rtpmap:")) {
      const auto rest = line.substr(9);
      if (rest.find("opus/48000") != std::string_view::npos) {
        payload = rest.substr(0, rest.find(' '));
        break;
      }
    }
    from = end + 1;
  }
  if (!payload) return std::string(answer);

  const std::string prefix = "a=fmtp:" + std::string(*payload) + " ";
  std::string out;
  out.reserve(answer.size() + 64);
  bool first = true;
  for (const auto piece : split_sdp_lines(answer)) {
    if (!first) out += "\r\n";
    first = false;
    out += piece;
    if (piece.starts_with(prefix)) out += ";maxaveragebitrate=24000;stereo=0;sprop-stereo=0";
  }
  return out;
}

}  // namespace tavrin::call
