#include "call/probe.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/timing.hpp"
#include "base/text.hpp"
#include "call/engine.hpp"
#include "call/leg.hpp"
#include "call/session_description.hpp"

namespace tavrin::call {
namespace {

using ProbeClock = std::chrono::steady_clock;
using rtc::IceServer;
using rtc::PeerConnection;

bool asks_for_tcp(std::string_view rest) {
  const std::size_t query = rest.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view pieces = rest.substr(query + 1);
  while (true) {
    const std::size_t amp = pieces.find('&');
    if (pieces.substr(0, amp) == "transport=tcp") return true;
    if (amp == std::string_view::npos) return false;
    pieces.remove_prefix(amp + 1);
  }
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t ws = unicode_white_space_at(text.substr(i));
    if (ws == 0) {
      ++i;
      continue;
    }
    if (i > start) tokens.push_back(text.substr(start, i - start));
    i += ws;
    start = i;
  }
  if (text.size() > start) tokens.push_back(text.substr(start));
  return tokens;
}

// The one answer of create_offer; `released` when the binding dropped the
// callback without answering.
struct OfferReply {
  std::mutex mu;
  std::condition_variable arrived;
  std::optional<std::expected<std::string, std::string>> value;
  bool released = false;
};

struct ReleaseMark {
  explicit ReleaseMark(std::shared_ptr<OfferReply> r) : reply(std::move(r)) {}
  ReleaseMark(const ReleaseMark&) = delete;
  ReleaseMark& operator=(const ReleaseMark&) = delete;
  std::shared_ptr<OfferReply> reply;
  ~ReleaseMark() {
    {
      std::lock_guard lock(reply->mu);
      reply->released = true;
    }
    reply->arrived.notify_all();
  }
};

std::expected<std::string, std::string> await_offer(PeerConnection& connection) {
  auto reply = std::make_shared<OfferReply>();
  {
    auto mark = std::make_shared<ReleaseMark>(reply);
    rtc::OfferOptions options;
    options.offer_to_receive_audio = 1;
    connection.create_offer(options, [reply, mark](std::expected<std::string, std::string> sdp) {
      {
        std::lock_guard lock(reply->mu);
        if (!reply->value) reply->value = std::move(sdp);
      }
      reply->arrived.notify_all();
    });
  }
  std::unique_lock lock(reply->mu);
  reply->arrived.wait_for(lock, timings().call_description_timeout,
                          [&] { return reply->value || reply->released; });
  if (!reply->value) return std::unexpected(std::string("probe offer timed out"));
  if (!*reply->value) return std::unexpected("probe offer: " + reply->value->error());
  return std::move(**reply->value);
}

struct Probe {
  std::uint8_t kind = kIceKindStun;
  std::shared_ptr<PeerConnection> connection;
  std::shared_ptr<LegObserver> observer;
  std::shared_ptr<GatheredCandidates> state;
};

void close_probes(std::vector<Probe>& probes) {
  for (Probe& probe : probes) probe.connection->close();
  probes.clear();
}

}  // namespace

std::uint8_t ice_url_kind(std::string_view url) {
  std::string lower(url);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  const std::size_t colon = lower.find(':');
  if (colon == std::string::npos) return kIceKindUnusable;
  const std::string_view scheme = std::string_view(lower).substr(0, colon);
  const std::string_view rest = std::string_view(lower).substr(colon + 1);
  if (scheme.size() == 4) {
    const bool tcp = asks_for_tcp(rest);
    if (scheme == "stun") return kIceKindStun;
    if (scheme == "turn") return tcp ? kIceKindTurnTcp : kIceKindTurnUdp;
    return kIceKindUnusable;
  }
  if (scheme == "stuns") return kIceKindStun;
  if (scheme == "turns") return kIceKindTurnTls;
  return kIceKindUnusable;
}

std::vector<IceServerGroup> group_ice_servers_by_kind(const std::vector<IceServer>& servers) {
  std::vector<IceServerGroup> groups{IceServerGroup{kIceKindStun, {}}};
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      const std::uint8_t kind = ice_url_kind(url);
      if (kind == kIceKindUnusable) continue;
      auto group = std::find_if(groups.begin(), groups.end(),
                                [kind](const IceServerGroup& g) { return g.kind == kind; });
      if (group == groups.end()) group = groups.insert(groups.end(), IceServerGroup{kind, {}});
      group->servers.push_back(IceServer{{url}, server.username, server.credential});
    }
  }
  return groups;
}

PathProbeOutcome summarize_probe_candidates(const std::vector<ProbeCandidates>& probes) {
  PathProbeOutcome outcome;
  for (const ProbeCandidates& probe : probes) {
    for (const std::string& candidate : probe.candidates) {
      const std::vector<std::string_view> tokens = split_white_space(candidate);
      auto typ = std::find(tokens.begin(), tokens.end(), "typ");
      if (typ == tokens.end() || typ + 1 == tokens.end()) continue;
      const std::string_view type = *(typ + 1);
      if (type == "host") {
        outcome.host = true;
      } else if (type == "srflx") {
        outcome.srflx = true;
      } else if (type == "relay") {
        if (probe.kind == kIceKindTurnUdp) outcome.relay_udp = true;
        if (probe.kind == kIceKindTurnTcp) outcome.relay_tcp = true;
        if (probe.kind == kIceKindTurnTls) outcome.relay_tls = true;
      }
    }
  }
  return outcome;
}

std::expected<PathProbeOutcome, std::string> create_probe_offer(
    rtc::PeerConnectionFactory& factory, const std::vector<IceServer>& servers,
    std::chrono::nanoseconds gathering_limit, const RelayTrustAnchors& anchors) {
  std::vector<Probe> probes;
  for (IceServerGroup& group : group_ice_servers_by_kind(servers)) {
    Probe probe;
    probe.kind = group.kind;
    probe.state = std::make_shared<GatheredCandidates>();
    // The legs' observer: it only gathers here, with no events and no tracks.
    probe.observer = std::make_shared<LegObserver>(probe.state, nullptr, nullptr);
    rtc::PeerConnectionDependencies dependencies{
        probe.observer, build_relay_certificate_verifier(group.servers, anchors)};
    const rtc::RtcConfiguration configuration = build_rtc_configuration(group.servers, false);
    auto created = factory.create_peer_connection(configuration, std::move(dependencies));
    if (!created) {
      close_probes(probes);
      return std::unexpected("probe peer connection: " + created.error());
    }
    probe.connection = std::move(*created);
    probes.push_back(probe);
    auto offer = await_offer(*probe.connection);
    if (!offer) {
      close_probes(probes);
      return std::unexpected(std::move(offer.error()));
    }
    if (auto set = set_session_description(*probe.connection, DescriptionSide::Local,
                                           rtc::SdpType::Offer, *offer);
        !set) {
      close_probes(probes);
      return std::unexpected(std::move(set.error()));
    }
  }

  // One deadline for all: gathering runs in every connection at once.
  const ProbeClock::time_point deadline = ProbeClock::now() + gathering_limit;
  std::vector<ProbeCandidates> gathered;
  for (Probe& probe : probes) {
    ProbeCandidates texts{probe.kind, {}};
    {
      std::unique_lock lock(probe.state->mutex);
      probe.state->changed.wait_until(lock, deadline,
                                      [&] { return probe.state->gathering_complete; });
      for (const rtc::IceCandidate& c : probe.state->candidates) {
        texts.candidates.push_back(c.candidate);
      }
    }
    probe.connection->close();
    gathered.push_back(std::move(texts));
  }
  probes.clear();
  return summarize_probe_candidates(gathered);
}

std::expected<PathProbeOutcome, std::string> create_probe_offer(
    const std::vector<IceServer>& servers, std::chrono::nanoseconds gathering_limit) {
  auto made = create_call_factory(true);
  if (!made) return std::unexpected(std::move(made.error()));
  return create_probe_offer(*made->factory, servers, gathering_limit);
}

}  // namespace tavrin::call
