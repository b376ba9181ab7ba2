#include "call/rtc/ice_agent.hpp"

#include <algorithm>
#include <cstdio>

#include "call/random.hpp"

namespace tavrin::call::rtc {

using stun::Endpoint;
using Clock = EventLoop::Clock;
using namespace std::chrono_literals;

namespace {

// Bounds on what a peer can make us keep.
constexpr std::size_t kMaxRemotes = 64;
constexpr std::size_t kMaxPairs = 100;
constexpr auto kMonitorInterval = 200ms;
constexpr auto kMaxRto = 1600ms;

double random_unit() {
  return static_cast<double>(random_u64() >> 11) / static_cast<double>(1ull << 53);
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_stun(std::span<const std::uint8_t> b) {
  return b.size() >= stun::kHeaderSize && b[0] < 4 && b[4] == 0x21 && b[5] == 0x12 &&
         b[6] == 0xA4 && b[7] == 0x42;
}

std::string hex_id(std::string_view prefix, std::string_view key) {
  const auto crc =
      stun::crc32(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  char text[16];
  std::snprintf(text, sizeof text, "%08X", crc);
  return std::string(prefix) + text;
}

}  // namespace

IceAgent::IceAgent(EventLoop& loop, TransportTimings timings, bool controlling, Events events)
    : loop_(loop),
      timings_(timings),
      controlling_(controlling),
      tie_breaker_(random_u64()),
      events_(std::move(events)) {}

IceAgent::~IceAgent() {
  close();
}

void IceAgent::close() {
  if (closed_) return;
  closed_ = true;
  loop_.cancel(tick_);
  loop_.cancel(monitor_);
  loop_.cancel(consent_);
  loop_.cancel(nominate_timer_);
  for (auto& p : pairs_) loop_.cancel(p->retransmit);
  transactions_.clear();
  triggered_.clear();
  pairs_.clear();
  selected_ = nullptr;
  state_ = IceConnectionState::Closed;
  events_ = {};
}

bool IceAgent::Remote::checked_in_on(const IcePort* port) const {
  return std::any_of(checked_in.begin(), checked_in.end(),
                     [port](const std::weak_ptr<IcePort>& p) { return p.lock().get() == port; });
}

std::string IceAgent::candidate_id(const Candidate& c, bool local) const {
  return hex_id(local ? "IL" : "IR", std::string(candidate_type_word(c.type)) + " " +
                                         c.address.address_text() + " " +
                                         std::to_string(c.address.port) + " " + c.foundation);
}

int IceAgent::begin_local_generation(std::string ufrag, std::string password) {
  Generation g;
  g.number = local_.empty() ? 1 : local_.back().number + 1;
  g.ufrag = std::move(ufrag);
  g.password = std::move(password);
  local_.push_back(std::move(g));
  return local_.back().number;
}

void IceAgent::add_local_candidate(int generation, const LocalCandidate& candidate) {
  if (closed_) return;
  for (auto& g : local_) {
    if (g.number != generation) continue;
    g.candidates.push_back(candidate);
    // A reflexive candidate is checked from its base, which is already here.
    if (candidate.candidate.type == CandidateType::Srflx) return;
    if (generation != local_.back().number || remote_generation_ != generation) return;
    for (std::size_t r = 0; r < remotes_.size(); ++r) {
      if (remotes_[r].generation == remote_generation_) add_pair(candidate, generation, r);
    }
    schedule_checks();
    return;
  }
}

void IceAgent::local_gathering_complete(int generation) {
  for (auto& g : local_) {
    if (g.number == generation) g.gathering_complete = true;
  }
}

void IceAgent::set_remote_credentials(const std::string& ufrag, const std::string& password) {
  if (closed_ || (ufrag == remote_ufrag_ && password == remote_password_)) return;
  remote_ufrag_ = ufrag;
  remote_password_ = password;
  const int previous = remote_generation_;
  ++remote_generation_;
  remote_credentials_[remote_generation_] = {ufrag, password};
  while (remote_credentials_.size() > 2) remote_credentials_.erase(remote_credentials_.begin());
  // Remote candidates seen before their credentials (peer-reflexive ones
  // from early checks) join the generation they name.
  for (auto& r : remotes_) {
    if (r.generation == 0 && r.candidate.ufrag == ufrag) r.generation = remote_generation_;
  }
  // Candidates trickled around a restart may name the new generation
  // before its description arrived; the signalled ones of the old
  // generation are tried with the new credentials too. Checks tell which
  // still answer.
  if (previous > 0) {
    const std::size_t count = remotes_.size();
    for (std::size_t i = 0; i < count && remotes_.size() < kMaxRemotes; ++i) {
      if (remotes_[i].generation != previous || remotes_[i].peer_reflexive) continue;
      Remote copy = remotes_[i];
      copy.generation = remote_generation_;
      copy.checked_in.clear();  // the new credentials are proved afresh
      remotes_.push_back(std::move(copy));
    }
  }
  rebuild_pairs();
}

void IceAgent::rebuild_pairs() {
  if (local_.empty() || local_.back().number != remote_generation_) return;
  const Generation& g = local_.back();
  for (const auto& local : g.candidates) {
    if (local.candidate.type == CandidateType::Srflx) continue;
    for (std::size_t r = 0; r < remotes_.size(); ++r) {
      if (remotes_[r].generation == remote_generation_) add_pair(local, g.number, r);
    }
  }
  schedule_checks();
}

bool IceAgent::add_remote_candidate(const Candidate& c) {
  if (closed_) return false;
  if (c.protocol != "udp" || c.component != 1) return true;  // not ours to use; not an error
  if (!c.hostname.empty()) return true;  // names are not resolved; checks find the address
  if (c.address.family == 0 || c.address.port == 0) return false;
  if (auto existing = find_remote(c.address);
      existing && remotes_[*existing].generation == remote_generation_) {
    Remote& r = remotes_[*existing];
    if (r.peer_reflexive) {
      // The signalled candidate describes the same address better.
      r.candidate.type = c.type;
      r.candidate.foundation = c.foundation;
      r.candidate.priority = c.priority;
      r.peer_reflexive = false;
    }
    return true;
  }
  if (remotes_.size() >= kMaxRemotes) return false;
  remotes_.push_back(Remote{c, remote_generation_, false, {}});
  if (!local_.empty() && local_.back().number == remote_generation_) {
    for (const auto& local : local_.back().candidates) {
      if (local.candidate.type == CandidateType::Srflx) continue;
      add_pair(local, local_.back().number, remotes_.size() - 1);
    }
  }
  schedule_checks();
  return true;
}

void IceAgent::set_controlling(bool controlling) {
  if (controlling_ == controlling) return;
  controlling_ = controlling;
  recompute_priorities();
}

// The newest generation's entry for an address.
std::optional<std::size_t> IceAgent::find_remote(const Endpoint& address) const {
  for (std::size_t i = remotes_.size(); i-- > 0;) {
    if (remotes_[i].candidate.address == address && remotes_[i].candidate.hostname.empty()) {
      return i;
    }
  }
  return std::nullopt;
}

IceAgent::Pair* IceAgent::find_pair(const IcePort* port, const Endpoint& remote) {
  if (selected_ != nullptr && selected_->local.port.get() == port &&
      remotes_[selected_->remote].candidate.address == remote) {
    return selected_;
  }
  for (auto& p : pairs_) {
    if (p->local.port.get() == port && remotes_[p->remote].candidate.address == remote) {
      return p.get();
    }
  }
  return nullptr;
}

IceAgent::Pair* IceAgent::add_pair(const LocalCandidate& local, int generation,
                                   std::size_t remote) {
  const Remote& r = remotes_[remote];
  if (!local.port || local.port->closed()) return nullptr;
  if (local.port->base().family != r.candidate.address.family) return nullptr;
  for (auto& p : pairs_) {
    if (p->local.port == local.port && p->remote == remote) return p.get();
  }
  if (pairs_.size() >= kMaxPairs) return nullptr;
  auto pair = std::make_unique<Pair>();
  pair->local = local;
  pair->local_generation = generation;
  pair->remote = remote;
  const std::uint32_t g = controlling_ ? local.candidate.priority : r.candidate.priority;
  const std::uint32_t d = controlling_ ? r.candidate.priority : local.candidate.priority;
  pair->priority = pair_priority(g, d);
  // Per foundation pair, the first one waits and the rest stay frozen.
  const bool foundation_seen = std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) {
    return p->local_generation == generation &&
           p->local.candidate.foundation == local.candidate.foundation &&
           remotes_[p->remote].candidate.foundation == r.candidate.foundation;
  });
  pair->state = foundation_seen ? IcePairState::Frozen : IcePairState::Waiting;
  pair->counters.local = local.candidate;
  pair->counters.local_relay_protocol = std::string(local.port->relay_protocol());
  pair->counters.remote = r.candidate;
  pair->counters.local_id = candidate_id(local.candidate, true);
  pair->counters.remote_id = candidate_id(r.candidate, false);
  // A relay must let the peer's checks in before they arrive.
  local.port->prepare_peer(r.candidate.address);
  pairs_.push_back(std::move(pair));
  return pairs_.back().get();
}

void IceAgent::recompute_priorities() {
  for (auto& p : pairs_) {
    const auto& r = remotes_[p->remote].candidate;
    const std::uint32_t g = controlling_ ? p->local.candidate.priority : r.priority;
    const std::uint32_t d = controlling_ ? r.priority : p->local.candidate.priority;
    p->priority = pair_priority(g, d);
  }
}

void IceAgent::schedule_checks() {
  if (closed_ || tick_ != 0) return;
  if (state_ == IceConnectionState::New) {
    checks_started_ = Clock::now();
    set_state(IceConnectionState::Checking);
  }
  if (monitor_ == 0) {
    std::weak_ptr<IceAgent> weak = weak_from_this();
    monitor_ = loop_.call_after(kMonitorInterval, [weak] {
      if (auto self = weak.lock()) self->on_monitor();
    });
  }
  std::weak_ptr<IceAgent> weak = weak_from_this();
  tick_ = loop_.call_after(0ms, [weak] {
    if (auto self = weak.lock()) self->on_tick();
  });
}

void IceAgent::on_tick() {
  tick_ = 0;
  if (closed_) return;
  Pair* next = nullptr;
  bool nominate = false;
  while (!triggered_.empty() && next == nullptr) {
    Pair* p = triggered_.front();
    triggered_.pop_front();
    if (p->local.port->closed()) continue;
    next = p;
    nominate = p->nominating;
  }
  const int newest = local_.empty() ? 0 : local_.back().number;
  const auto best_in = [&](IcePairState state) {
    Pair* best = nullptr;
    for (auto& p : pairs_) {
      if (p->state != state || p->local_generation != newest || p->local.port->closed()) continue;
      if (best == nullptr || p->priority > best->priority) best = p.get();
    }
    return best;
  };
  if (next == nullptr) next = best_in(IcePairState::Waiting);
  if (next == nullptr) next = best_in(IcePairState::Frozen);
  if (next == nullptr) return;  // nothing to check until something changes
  start_check(*next, nominate);
  std::weak_ptr<IceAgent> weak = weak_from_this();
  tick_ = loop_.call_after(timings_.check_pacing, [weak] {
    if (auto self = weak.lock()) self->on_tick();
  });
}

std::uint32_t IceAgent::local_priority_for_prflx(const LocalCandidate& local) const {
  const int local_preference = static_cast<int>((local.candidate.priority >> 8) & 0xFFFF);
  return candidate_priority(kPrflxTypePreference, local_preference);
}

void IceAgent::start_check(Pair& pair, bool nominate) {
  loop_.cancel(pair.retransmit);
  transactions_.erase(pair.transaction);
  pair.state = IcePairState::InProgress;
  pair.nominating = nominate;
  pair.sends = 0;
  pair.transaction = stun::random_transaction();
  const Remote& remote = remotes_[pair.remote];
  const auto credentials = remote_credentials_.find(remote.generation);
  const Generation* generation = nullptr;
  for (const auto& g : local_) {
    if (g.number == pair.local_generation) generation = &g;
  }
  if (generation == nullptr || credentials == remote_credentials_.end()) {
    pair.state = IcePairState::Failed;
    return;
  }
  const auto& [remote_ufrag, remote_password] = credentials->second;
  stun::MessageBuilder b(stun::method::kBindingRequest, pair.transaction);
  b.add_text(stun::attr::kUsername, remote_ufrag + ":" + generation->ufrag);
  b.add_u32(stun::attr::kPriority, local_priority_for_prflx(pair.local));
  std::vector<std::uint8_t> tie(8);
  for (int i = 0; i < 8; ++i) tie[i] = static_cast<std::uint8_t>(tie_breaker_ >> (56 - 8 * i));
  b.add(controlling_ ? stun::attr::kIceControlling : stun::attr::kIceControlled, tie);
  if (nominate) b.add(stun::attr::kUseCandidate, {});
  pair.request = b.finish(bytes_of(remote_password), true);
  transactions_[pair.transaction] = &pair;
  send_check(pair);
}

void IceAgent::send_check(Pair& pair) {
  if (closed_) return;
  if (pair.sends >= timings_.check_attempts || pair.local.port->closed()) {
    transactions_.erase(pair.transaction);
    // A consent check that goes unanswered leaves the pair as it was; the
    // monitor decides when consent has expired.
    if (pair.state == IcePairState::InProgress) pair.state = IcePairState::Failed;
    pair.nominating = false;
    update_selection();
    return;
  }
  pair.local.port->send_to(remotes_[pair.remote].candidate.address, pair.request);
  pair.sent_at = Clock::now();
  ++pair.counters.requests_sent;
  auto gap = timings_.check_rto * (1 << std::min(pair.sends, 10));
  if (gap > kMaxRto) gap = kMaxRto;
  ++pair.sends;
  std::weak_ptr<IceAgent> weak = weak_from_this();
  Pair* raw = &pair;
  const auto id = pair.transaction;
  pair.retransmit = loop_.call_after(gap, [weak, raw, id] {
    auto self = weak.lock();
    if (!self) return;
    auto found = self->transactions_.find(id);
    if (found == self->transactions_.end() || found->second != raw) return;
    self->send_check(*raw);
  });
}

const std::string* IceAgent::local_password_for(std::string_view ufrag, int* generation) const {
  for (const auto& g : local_) {
    if (g.ufrag == ufrag) {
      if (generation != nullptr) *generation = g.number;
      return &g.password;
    }
  }
  return nullptr;
}

void IceAgent::on_packet(IcePort& port, const Endpoint& from, std::span<const std::uint8_t> bytes) {
  if (closed_) return;
  if (is_stun(bytes)) {
    const auto m = stun::parse(bytes);
    if (!m) return;
    const auto kind = m->type & stun::method::kClassMask;
    if (m->type == stun::method::kBindingRequest) {
      on_request(port, from, bytes, *m);
    } else if (kind == stun::method::kClassSuccess || kind == stun::method::kClassError) {
      on_response(port, from, bytes, *m);
    } else if (kind == stun::method::kClassIndication) {
      if (Pair* p = find_pair(&port, from)) p->last_heard = Clock::now();
    }
    return;
  }
  Pair* pair = find_pair(&port, from);
  // Media only from addresses checks have validated. A peer that had our
  // credentials before we had its own connects first: its checks proved it
  // before we could pair it, or before our own check came back, and its
  // first DTLS flight must not be lost while we catch up.
  const bool validated =
      pair != nullptr && (pair->validated_in || pair->state == IcePairState::Succeeded);
  if (!validated) {
    const auto remote = find_remote(from);
    if (!remote || !remotes_[*remote].checked_in_on(&port)) return;
  }
  if (pair != nullptr) {
    pair->last_heard = Clock::now();
    ++pair->counters.packets_received;
    pair->counters.bytes_received += bytes.size();
  }
  if (events_.data) events_.data(port, from, bytes);
}

void IceAgent::on_request(IcePort& port, const Endpoint& from, std::span<const std::uint8_t> raw,
                          const stun::Message& m) {
  const auto username = m.text(stun::attr::kUsername);
  if (!username) return;
  const auto colon = username->find(':');
  if (colon == std::string::npos) return;
  const std::string ours = username->substr(0, colon);
  const std::string theirs = username->substr(colon + 1);
  int generation = 0;
  const std::string* password = local_password_for(ours, &generation);
  // Checks must prove they know our password.
  if (password == nullptr || !stun::integrity_matches(raw, m, bytes_of(*password))) return;

  // The candidate the check reached: the host or relay candidate of this
  // port in the generation the check names.
  const LocalCandidate* local = nullptr;
  for (const auto& g : local_) {
    if (g.number != generation) continue;
    for (const auto& c : g.candidates) {
      if (c.port.get() == &port && c.candidate.type != CandidateType::Srflx) local = &c;
    }
  }
  if (local == nullptr) return;

  // Role conflicts (RFC 8445 7.3.1.1).
  const auto* controlling_attr = m.find(stun::attr::kIceControlling);
  const auto* controlled_attr = m.find(stun::attr::kIceControlled);
  const auto reply_error = [&](int code, const char* reason) {
    stun::MessageBuilder b(stun::method::kBindingError, m.transaction);
    b.add_error(code, reason);
    port.send_to(from, b.finish(bytes_of(*password), true));
  };
  if (controlling_ && controlling_attr != nullptr) {
    const auto theirs_tie = stun::u64_of(*controlling_attr).value_or(0);
    if (tie_breaker_ >= theirs_tie) return reply_error(487, "Role Conflict");
    set_controlling(false);
  } else if (!controlling_ && controlled_attr != nullptr) {
    const auto theirs_tie = stun::u64_of(*controlled_attr).value_or(0);
    if (tie_breaker_ >= theirs_tie) {
      set_controlling(true);
    } else {
      return reply_error(487, "Role Conflict");
    }
  }

  stun::MessageBuilder b(stun::method::kBindingSuccess, m.transaction);
  b.add_xor_address(stun::attr::kXorMappedAddress, from);
  port.send_to(from, b.finish(bytes_of(*password), true));

  auto remote_index = find_remote(from);
  if (!remote_index) {
    if (remotes_.size() >= kMaxRemotes) return;
    Candidate c;
    c.type = CandidateType::Prflx;
    c.address = from;
    c.ufrag = theirs;
    if (const auto* priority = m.find(stun::attr::kPriority)) {
      c.priority = stun::u32_of(*priority).value_or(0);
    }
    c.foundation = std::to_string(stun::crc32(bytes_of(from.address_text())));
    const int remote_gen = theirs == remote_ufrag_ ? remote_generation_ : 0;
    remotes_.push_back(Remote{c, remote_gen, true, {}});
    remote_index = remotes_.size() - 1;
  }
  Remote& remote = remotes_[*remote_index];
  if (!remote.checked_in_on(&port)) {
    std::erase_if(remote.checked_in, [](const std::weak_ptr<IcePort>& p) { return p.expired(); });
    remote.checked_in.push_back(local->port);
  }
  Pair* pair = find_pair(&port, from);
  const bool current = remote.generation == remote_generation_ && !local_.empty() &&
                       generation == local_.back().number && generation == remote_generation_;
  if (pair == nullptr && current) pair = add_pair(*local, generation, *remote_index);
  const bool use_candidate = m.find(stun::attr::kUseCandidate) != nullptr;
  if (pair == nullptr) return;
  pair->validated_in = true;
  pair->last_heard = Clock::now();
  ++pair->counters.requests_received;
  if (use_candidate && !controlling_) pair->remote_nominated = true;
  if (pair->state == IcePairState::Succeeded) {
    if (pair->remote_nominated && !pair->nominated) {
      pair->nominated = true;
      update_selection();
    }
    return;
  }
  if (pair->state != IcePairState::InProgress) {
    pair->state = IcePairState::Waiting;
    if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end()) {
      triggered_.push_back(pair);
    }
    schedule_checks();
  }
}

void IceAgent::on_response(IcePort& port, const Endpoint& from, std::span<const std::uint8_t> raw,
                           const stun::Message& m) {
  auto found = transactions_.find(m.transaction);
  if (found == transactions_.end()) return;
  Pair& pair = *found->second;
  // Answers must be signed with the password of the peer we checked.
  const auto credentials = remote_credentials_.find(remotes_[pair.remote].generation);
  if (credentials == remote_credentials_.end() ||
      !stun::integrity_matches(raw, m, bytes_of(credentials->second.second))) {
    return;
  }
  transactions_.erase(found);
  loop_.cancel(pair.retransmit);
  const auto now = Clock::now();
  // Symmetric: the answer comes from where the check went, to where it left.
  if (&port != pair.local.port.get() || from != remotes_[pair.remote].candidate.address) {
    pair.state = IcePairState::Failed;
    update_selection();
    return;
  }
  if (m.type == stun::method::kBindingError) {
    const auto* error = m.find(stun::attr::kErrorCode);
    if (error != nullptr && stun::error_code(*error) == 487) {
      set_controlling(!controlling_);
      pair.state = IcePairState::Waiting;
      triggered_.push_back(&pair);
      schedule_checks();
      return;
    }
    pair.state = IcePairState::Failed;
    update_selection();
    return;
  }
  if (m.type != stun::method::kBindingSuccess) return;
  ++pair.counters.responses_received;
  // Only an answer to a check sent once tells the round trip for sure.
  if (pair.sends == 1) pair.rtt_seconds = std::chrono::duration<double>(now - pair.sent_at).count();
  pair.last_heard = now;
  pair.last_consent = now;
  pair.validated_in = true;
  if (pair.state == IcePairState::Succeeded) {
    // A consent or nomination check on a pair that already works.
    if (pair.nominating) {
      pair.nominating = false;
      pair.nominated = true;
      update_selection();
    } else if (state_ == IceConnectionState::Disconnected && &pair == selected_) {
      set_state(IceConnectionState::Connected);
    }
    return;
  }
  pair_succeeded(pair);
}

void IceAgent::pair_succeeded(Pair& pair) {
  pair.state = IcePairState::Succeeded;
  if (!first_success_) first_success_ = Clock::now();
  if (pair.nominating) {
    pair.nominating = false;
    pair.nominated = true;
  }
  if (!controlling_ && pair.remote_nominated) pair.nominated = true;
  // Pairs of the same foundations may go on now.
  for (auto& p : pairs_) {
    if (p->state == IcePairState::Frozen && p->local_generation == pair.local_generation &&
        p->local.candidate.foundation == pair.local.candidate.foundation &&
        remotes_[p->remote].candidate.foundation == remotes_[pair.remote].candidate.foundation) {
      p->state = IcePairState::Waiting;
    }
  }
  update_selection();
  maybe_nominate();
  schedule_checks();
}

void IceAgent::maybe_nominate() {
  if (!controlling_ || closed_ || local_.empty()) return;
  const int newest = local_.back().number;
  Pair* best = nullptr;
  bool better_pending = false;
  for (auto& p : pairs_) {
    if (p->local_generation != newest || p->local.port->closed()) continue;
    if (p->nominated || p->nominating) return;  // one nomination per generation
    if (p->state == IcePairState::Succeeded && (best == nullptr || p->priority > best->priority)) {
      best = p.get();
    }
  }
  if (best == nullptr) return;
  for (auto& p : pairs_) {
    if (p->local_generation != newest || p.get() == best) continue;
    if ((p->state == IcePairState::Waiting || p->state == IcePairState::InProgress ||
         p->state == IcePairState::Frozen) &&
        p->priority > best->priority) {
      better_pending = true;
    }
  }
  const auto waited = Clock::now() - first_success_.value_or(Clock::now());
  if (better_pending && waited < timings_.check_pacing * 10) {
    if (nominate_timer_ == 0) {
      std::weak_ptr<IceAgent> weak = weak_from_this();
      nominate_timer_ = loop_.call_after(timings_.check_pacing * 10, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->nominate_timer_ = 0;
        self->first_success_ = Clock::now() - self->timings_.check_pacing * 10;
        self->maybe_nominate();
      });
    }
    return;
  }
  // Nominate with a check of its own that carries USE-CANDIDATE.
  best->nominating = true;
  triggered_.push_front(best);
  schedule_checks();
}

void IceAgent::update_selection() {
  if (closed_) return;
  const int newest = local_.empty() ? 0 : local_.back().number;
  const auto usable = [](const Pair* p) {
    return p != nullptr && p->state == IcePairState::Succeeded && !p->local.port->closed();
  };
  Pair* nominated = nullptr;
  Pair* valid = nullptr;
  for (auto& p : pairs_) {
    if (!usable(p.get()) || p->local_generation != newest) continue;
    if (p->nominated && (nominated == nullptr || p->priority > nominated->priority)) {
      nominated = p.get();
    }
    if (valid == nullptr || p->priority > valid->priority) valid = p.get();
  }
  Pair* choice = nominated;
  if (choice == nullptr && usable(selected_)) choice = selected_;
  if (choice == nullptr) choice = valid;
  if (choice == nullptr) {
    for (auto& p : pairs_) {
      if (usable(p.get()) && (choice == nullptr || p->priority > choice->priority)) {
        choice = p.get();
      }
    }
  }
  const bool changed = choice != selected_;
  selected_ = choice;
  if (selected_ != nullptr) {
    if (changed) selected_->last_consent = selected_->last_heard = Clock::now();
    if (state_ != IceConnectionState::Connected && state_ != IceConnectionState::Completed) {
      set_state(IceConnectionState::Connected);
    }
    if (changed) schedule_consent();
  }
  if (changed && events_.selected) events_.selected();
  if (nominated != nullptr && nominated == selected_ && local_.size() > 1 &&
      nominated->local_generation == newest) {
    // The restarted generation carries the media now: the old one goes.
    const int old = local_.front().number;
    std::erase_if(triggered_, [old](Pair* p) { return p->local_generation == old; });
    for (auto& p : pairs_) {
      if (p->local_generation == old) {
        loop_.cancel(p->retransmit);
        transactions_.erase(p->transaction);
      }
    }
    std::erase_if(pairs_, [old](const auto& p) { return p->local_generation == old; });
    local_.erase(local_.begin());
    if (events_.generation_selected) events_.generation_selected(newest);
  }
}

void IceAgent::set_state(IceConnectionState state) {
  if (state_ == state || closed_) return;
  state_ = state;
  if (events_.state) events_.state(state);
}

void IceAgent::schedule_consent() {
  loop_.cancel(consent_);
  if (selected_ == nullptr || closed_) return;
  auto interval = timings_.consent_interval;
  if (state_ == IceConnectionState::Disconnected) interval = timings_.check_pacing * 10;
  const double factor = 0.8 + 0.4 * random_unit();
  const auto delay = std::chrono::duration_cast<Clock::duration>(interval * factor);
  std::weak_ptr<IceAgent> weak = weak_from_this();
  consent_ = loop_.call_after(delay, [weak] {
    auto self = weak.lock();
    if (!self || self->selected_ == nullptr) return;
    Pair& p = *self->selected_;
    if (!self->transactions_.contains(p.transaction) && p.state == IcePairState::Succeeded) {
      // A fresh consent transaction; the pair keeps its state.
      const bool nominate = false;
      const IcePairState keep = p.state;
      self->start_check(p, nominate);
      p.state = keep;
    }
    self->schedule_consent();
  });
}

void IceAgent::on_monitor() {
  monitor_ = 0;
  if (closed_) return;
  const auto now = Clock::now();
  if (selected_ != nullptr) {
    Pair& p = *selected_;
    if (p.local.port->closed()) {
      p.state = IcePairState::Failed;
      update_selection();
    } else if (now - p.last_consent > timings_.failed_after) {
      // Consent expired (RFC 7675): nothing more may be sent on this pair.
      p.state = IcePairState::Failed;
      selected_ = nullptr;
      if (events_.selected) events_.selected();
      update_selection();
      if (selected_ == nullptr) set_state(IceConnectionState::Failed);
    } else if (now - p.last_heard > timings_.disconnected_after) {
      if (state_ == IceConnectionState::Connected) {
        set_state(IceConnectionState::Disconnected);
        schedule_consent();
      }
    } else if (state_ == IceConnectionState::Disconnected) {
      set_state(IceConnectionState::Connected);
      schedule_consent();
    }
  } else if (state_ == IceConnectionState::Checking || state_ == IceConnectionState::Connected ||
             state_ == IceConnectionState::Disconnected) {
    // Nothing works: failed once every check has run out and no more
    // local candidates are coming.
    const int newest = local_.empty() ? 0 : local_.back().number;
    const bool gathering_done = !local_.empty() && local_.back().gathering_complete;
    const bool any_pairs = std::any_of(
        pairs_.begin(), pairs_.end(), [&](const auto& p) { return p->local_generation == newest; });
    const bool all_failed = std::all_of(pairs_.begin(), pairs_.end(), [&](const auto& p) {
      return p->local_generation != newest || p->state == IcePairState::Failed;
    });
    if (gathering_done && any_pairs && all_failed) set_state(IceConnectionState::Failed);
  }
  if (state_ == IceConnectionState::Failed && selected_ == nullptr) {
    // Keep watching: a restart may bring new pairs.
  }
  std::weak_ptr<IceAgent> weak = weak_from_this();
  monitor_ = loop_.call_after(kMonitorInterval, [weak] {
    if (auto self = weak.lock()) self->on_monitor();
  });
}

bool IceAgent::send(std::span<const std::uint8_t> bytes) {
  if (closed_ || selected_ == nullptr || state_ == IceConnectionState::Failed) return false;
  Pair& p = *selected_;
  const bool sent = p.local.port->send_to(remotes_[p.remote].candidate.address, bytes);
  if (sent) {
    ++p.counters.packets_sent;
    p.counters.bytes_sent += bytes.size();
  }
  return sent;
}

std::vector<IcePairInfo> IceAgent::pairs() const {
  std::vector<IcePairInfo> out;
  for (const auto& p : pairs_) {
    IcePairInfo info = p->counters;
    info.state = p->state;
    info.nominated = p->nominated;
    info.selected = p.get() == selected_;
    info.rtt_seconds = p->rtt_seconds;
    info.remote = remotes_[p->remote].candidate;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace tavrin::call::rtc
