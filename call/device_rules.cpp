#include "call/device_rules.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tavrin::call {
namespace {

std::string normalised(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  auto white = [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; };
  std::int32_t begin = 0, end = s.length();
  while (begin < end && white(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
  while (end > begin && white(s.char32At(s.moveIndex32(end, -1)))) end = s.moveIndex32(end, -1);
  icu::UnicodeString trimmed(s, begin, end - begin);
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::uint16_t> find_device_index_by_name(std::span<const ListedAudioDevice> devices,
                                                       std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  for (const ListedAudioDevice& d : devices) {
    if (d.name == *name) return d.index;
  }
  std::string wanted = normalised(*name);
  for (const ListedAudioDevice& d : devices) {
    if (normalised(d.name) == wanted) return d.index;
  }
  return std::nullopt;
}

std::vector<MicRecoveryStep> plan_mic_recovery(const MicLayerStates& s, bool quiet) {
  using Kind = MicRecoveryStep::Kind;
  std::vector<MicRecoveryStep> plan;
  if (s.call == kLayerBlocked) plan.push_back({Kind::EnableTrack});
  if (s.system == kLayerBlocked) plan.push_back({Kind::SystemUnmute});
  if (s.card == kLayerBlocked) plan.push_back({Kind::CardSwitchOn});
  // A quiet microphone also gets its gain raised from a lower level.
  const double threshold = quiet ? 0.5 : 0.05;
  if (s.gain == kLayerBlocked && s.volume && *s.volume <= threshold) {
    plan.push_back({Kind::SetGain, 0.7});
  }
  return plan;
}

std::vector<DeviceChange> diff_camera_nodes(const std::set<std::string>& previous,
                                            const std::set<std::string>& current) {
  auto missing_from = [](const std::set<std::string>& a, const std::set<std::string>& b) {
    return std::ranges::any_of(a, [&](const std::string& n) { return !b.contains(n); });
  };
  std::vector<DeviceChange> out;
  if (missing_from(current, previous))
    out.push_back({DeviceChange::kAppeared, DeviceChange::kCamera});
  if (missing_from(previous, current))
    out.push_back({DeviceChange::kWentAway, DeviceChange::kCamera});
  return out;
}

}  // namespace tavrin::call
