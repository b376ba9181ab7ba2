#include "call/rtc/gatherer.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "base/log/log.hpp"
#include "base/owned_thread.hpp"

namespace tavrin::call::rtc {

using stun::Endpoint;
using namespace std::chrono_literals;

namespace {

constexpr const auto& kGatherRetransmitGaps = kServerRetransmitGaps;
// Bound of one whole gathering, name resolution and TCP/TLS set-up included.
constexpr auto kGatherBudget = 10s;

constexpr std::string_view kGatherLogTarget = "tavrin_call";

// The server as a URL, without its credentials.
std::string gather_server_text(const ServerUrl& url) {
  static constexpr std::string_view kSchemes[] = {"stun:", "stuns:", "turn:", "turns:"};
  std::string text(kSchemes[static_cast<int>(url.scheme)]);
  const bool v6 = url.host.find(':') != std::string::npos;
  text += v6 ? "[" + url.host + "]" : url.host;
  text += ':' + std::to_string(url.port);
  if (url.scheme == ServerScheme::Turn && url.transport == ServerTransport::Tcp) {
    text += "?transport=tcp";
  }
  return text;
}

int relay_preference(ServerTransport transport) {
  switch (transport) {
    case ServerTransport::Udp:
      return 2;
    case ServerTransport::Tcp:
      return 1;
    case ServerTransport::Tls:
      return 0;
  }
  return 0;
}

// Same type, base and server give the same foundation.
std::uint32_t foundation_of(std::string_view type, const Endpoint& base,
                            const GatherServer* server) {
  std::string key(type);
  key += '|' + base.address_text();
  if (server != nullptr) {
    key += '|' + server->url.host + '|' + std::to_string(static_cast<int>(server->url.transport));
  }
  return stun::crc32(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

}  // namespace

Gatherer::Gatherer(EventLoop& loop, GatherPlan plan, std::shared_ptr<CertificateVerifier> verifier,
                   TurnTimings timings, Events events)
    : loop_(loop),
      plan_(std::move(plan)),
      verifier_(std::move(verifier)),
      timings_(timings),
      events_(std::move(events)) {}

Gatherer::~Gatherer() {
  close();
}

void Gatherer::start() {
  std::weak_ptr<Gatherer> weak = shared_from_this();
  deadline_ = loop_.call_after(kGatherBudget, [weak] {
    auto self = weak.lock();
    if (!self || self->complete_) return;
    self->complete_ = true;
    if (self->events_.complete) self->events_.complete();
  });
  open_ports();
  if (!plan_.relay_only) {
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const auto& port = ports_[i];
      if (port->wildcard()) continue;
      add_candidate(CandidateType::Host, port->base(), std::nullopt, kHostTypePreference,
                    preferences_[i], foundation_of("host", port->base(), nullptr), port);
    }
  }
  begin_servers();
  settle();
}

void Gatherer::close() {
  if (closed_) return;
  closed_ = true;
  events_ = {};
  loop_.cancel(deadline_);
  for (auto& b : bindings_) {
    loop_.cancel(b.timer);
    if (b.port) b.port->forget_answer(b.id);
  }
  bindings_.clear();
  for (auto& r : relays_) r->close();
  relays_.clear();
  for (auto& p : ports_) p->close();
  ports_.clear();
}

void Gatherer::open_ports() {
  std::weak_ptr<Gatherer> weak = shared_from_this();
  const PacketHandler forward = [weak](IcePort& port, const Endpoint& from,
                                       std::span<const std::uint8_t> bytes) {
    auto self = weak.lock();
    if (self && !self->closed_ && self->events_.packet) self->events_.packet(port, from, bytes);
  };
  int preference = 65535;
  for (Endpoint local : net::local_addresses()) {
    net::Fd fd = net::bound_socket(SOCK_DGRAM, local);
    if (!fd) continue;
    auto port = std::make_shared<UdpPort>(loop_, std::move(fd), local, false);
    port->start(forward);
    ports_.push_back(port);
    preferences_.push_back(preference);
    if (preference > 1) --preference;
  }
  if (!ports_.empty()) return;
  // No usable address at all: servers are still asked from wildcard
  // sockets; these give no host candidate of their own.
  for (int family : {AF_INET, AF_INET6}) {
    Endpoint local = net::wildcard(family);
    net::Fd fd = net::bound_socket(SOCK_DGRAM, local);
    if (!fd) continue;
    auto port = std::make_shared<UdpPort>(loop_, std::move(fd), local, true);
    port->start(forward);
    ports_.push_back(port);
    preferences_.push_back(preference--);
  }
}

int Gatherer::local_preference_of(const IcePort* port) const {
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    if (ports_[i].get() == port) return preferences_[i];
  }
  return 0;
}

void Gatherer::begin_servers() {
  std::weak_ptr<Gatherer> weak = shared_from_this();
  for (std::size_t i = 0; i < plan_.servers.size(); ++i) {
    const auto& server = plan_.servers[i];
    const bool turn =
        server.url.scheme == ServerScheme::Turn || server.url.scheme == ServerScheme::Turns;
    // Reflexive addresses over TLS would be TCP mappings, useless for UDP media.
    if (server.url.scheme == ServerScheme::Stuns) continue;
    if (!turn && plan_.relay_only) continue;
    if (turn && (!server.username || server.username->empty() || !server.credential)) continue;
    auto numeric = net::resolve(server.url.host, server.url.port, true);
    if (!numeric.empty()) {
      start_server(i, numeric);
      continue;
    }
    // Names resolve on a thread of the process's reaper, so closing never
    // waits for DNS, which cannot be cut short. It uses only its copies and
    // a locked loop; no log.
    ++pending_;
    std::weak_ptr<EventLoop> loop = loop_.shared_from_this();
    auto started =
        process_threads().start([weak, loop, i, host = server.url.host, port = server.url.port] {
          auto addresses = net::resolve(host, port, false);
          auto l = loop.lock();
          if (!l) return;
          l->post([weak, i, addresses = std::move(addresses)] {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            --self->pending_;
            if (!self->complete_) self->start_server(i, addresses);
            self->settle();
          });
        });
    if (!started) {
      --pending_;
      const std::string url = gather_server_text(server.url);
      log::event(log::Level::Warn, kGatherLogTarget,
                 "call media: ICE server dropped; no thread to resolve its name",
                 {{"server", url}, {"error", started.error().message()}});
    }
  }
}

void Gatherer::start_server(std::size_t index, const std::vector<Endpoint>& addresses) {
  const auto& server = plan_.servers[index];
  const bool turn =
      server.url.scheme == ServerScheme::Turn || server.url.scheme == ServerScheme::Turns;
  std::weak_ptr<Gatherer> weak = shared_from_this();
  for (std::size_t s = 0; s < ports_.size(); ++s) {
    auto port = ports_[s];
    const auto target = std::find_if(addresses.begin(), addresses.end(), [&](const Endpoint& e) {
      return e.family == port->base().family;
    });
    if (target == addresses.end()) continue;
    if (!turn) {
      Binding b;
      b.port = port;
      b.server = index;
      b.target = *target;
      b.id = stun::random_transaction();
      b.request = stun::MessageBuilder(stun::method::kBindingRequest, b.id).finish({}, true);
      bindings_.push_back(std::move(b));
      send_binding(bindings_.size() - 1);
      continue;
    }
    ++pending_;
    const int local_preference = preferences_[s];
    // Each allocation settles once, by its first event.
    auto settled = std::make_shared<bool>(false);
    auto holder = std::make_shared<std::weak_ptr<TurnClient>>();
    auto client = std::make_shared<TurnClient>(
        loop_, server, *target, port, verifier_, timings_,
        TurnClient::Events{
            .allocated =
                [weak, index, local_preference, settled, holder](
                    const Endpoint& relayed, const std::optional<Endpoint>& mapped,
                    const Endpoint& base) {
                  auto self = weak.lock();
                  if (!self || self->closed_ || *settled) return;
                  *settled = true;
                  --self->pending_;
                  const auto& server = self->plan_.servers[index];
                  self->add_candidate(CandidateType::Relay, relayed, mapped.value_or(base),
                                      relay_preference(server.url.transport), local_preference,
                                      foundation_of("relay", base, &server), holder->lock());
                  self->settle();
                },
            .failed =
                [weak, settled] {
                  auto self = weak.lock();
                  if (!self || self->closed_ || *settled) return;
                  *settled = true;
                  --self->pending_;
                  self->settle();
                },
            .data =
                [weak](IcePort& from_port, const Endpoint& from,
                       std::span<const std::uint8_t> bytes) {
                  auto self = weak.lock();
                  if (self && !self->closed_ && self->events_.packet) {
                    self->events_.packet(from_port, from, bytes);
                  }
                },
        });
    *holder = client;
    relays_.push_back(client);
    client->start();
  }
}

void Gatherer::send_binding(std::size_t index) {
  Binding& b = bindings_[index];
  if (b.done) return;
  if (b.sends >= kGatherRetransmitGaps.size() || complete_) {
    b.done = true;
    b.port->forget_answer(b.id);
    settle();
    return;
  }
  std::weak_ptr<Gatherer> weak = shared_from_this();
  if (b.sends == 0) {
    b.port->expect_answer(b.id, [weak, index](const stun::Message& m) {
      if (auto self = weak.lock(); self && !self->closed_) self->on_binding_answer(index, m);
    });
  }
  if (!b.port->send_to(b.target, b.request)) {
    b.done = true;  // no route from this address
    b.port->forget_answer(b.id);
    settle();
    return;
  }
  b.timer = loop_.call_after(kGatherRetransmitGaps[b.sends], [weak, index] {
    if (auto self = weak.lock(); self && !self->closed_) self->send_binding(index);
  });
  ++b.sends;
}

void Gatherer::on_binding_answer(std::size_t index, const stun::Message& m) {
  Binding& b = bindings_[index];
  if (b.done) return;
  if (m.type != stun::method::kBindingSuccess && m.type != stun::method::kBindingError) {
    // Not an answer to a Binding; keep waiting for the real one.
    b.port->expect_answer(b.id, [weak = weak_from_this(), index](const stun::Message& again) {
      if (auto self = weak.lock(); self && !self->closed_) self->on_binding_answer(index, again);
    });
    return;
  }
  b.done = true;
  loop_.cancel(b.timer);
  if (m.type == stun::method::kBindingSuccess) {
    std::optional<Endpoint> mapped;
    if (const auto* a = m.find(stun::attr::kXorMappedAddress)) {
      mapped = stun::xor_address(*a, m.transaction);
    } else if (const auto* plain = m.find(stun::attr::kMappedAddress)) {
      mapped = stun::plain_address(*plain);
    }
    // A mapping equal to the base says nothing a host candidate does not.
    if (mapped && *mapped != b.port->base()) {
      add_candidate(CandidateType::Srflx, *mapped, b.port->base(), kSrflxTypePreference,
                    local_preference_of(b.port.get()),
                    foundation_of("srflx", b.port->base(), &plan_.servers[b.server]), b.port);
    }
  }
  settle();
}

void Gatherer::add_candidate(CandidateType type, const Endpoint& address,
                             const std::optional<Endpoint>& related, int type_preference,
                             int local_preference, std::uint32_t foundation,
                             std::shared_ptr<IcePort> port) {
  if (complete_ || closed_ || !port) return;
  const std::string key = std::string(candidate_type_word(type)) + " " + address.address_text() +
                          " " + std::to_string(address.port);
  if (!emitted_.insert(key).second) return;
  LocalCandidate local;
  local.candidate.foundation = std::to_string(foundation);
  local.candidate.priority = candidate_priority(type_preference, local_preference);
  local.candidate.address = address;
  local.candidate.type = type;
  local.candidate.related = related;
  local.port = std::move(port);
  if (events_.candidate) events_.candidate(local);
}

void Gatherer::settle() {
  if (complete_ || closed_) return;
  const bool busy = pending_ > 0 || std::any_of(bindings_.begin(), bindings_.end(),
                                                [](const Binding& b) { return !b.done; });
  if (busy) return;
  complete_ = true;
  loop_.cancel(deadline_);
  if (events_.complete) events_.complete();
}

}  // namespace tavrin::call::rtc
