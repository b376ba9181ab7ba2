#include "call/rtc/connection.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <utility>

#include "call/rtc/candidate.hpp"
#include "call/rtc/rtp_objects.hpp"

namespace tavrin::call::rtc {
namespace {

constexpr char kClosed[] = "the peer connection is closed";
constexpr char kMidUri[] = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr char kTransportCcUri[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr char kDependencyDescriptorUri[] =
    "https://aomediacodec.github.io/av1-rtp-spec/#dependency-descriptor-rtp-header-extension";
constexpr int kTransportCcId = 3;
constexpr int kMidId = 4;
constexpr int kDependencyDescriptorId = 11;
constexpr int kOpusPayload = 111;
constexpr int kVp8Payload = 96;
constexpr int kRtxPayload = 97;
constexpr char kOpusParameters[] = "minptime=10;useinbandfec=1";
constexpr std::size_t kMaxTransceivers = 32;

std::string codec_name_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::uint64_t random_session_id() {
  std::uint64_t value = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return value & 0x7FFFFFFFFFFFFFFFull;  // a positive 63-bit number
}

bool is_opus(const sdp::Codec& c) {
  return codec_name_lower(c.name) == "opus" && c.clock_rate == 48000 && c.channels == 2;
}
bool is_vp8(const sdp::Codec& c) {
  return codec_name_lower(c.name) == "vp8" && c.clock_rate == 90000;
}
bool is_rtx(const sdp::Codec& c) {
  return codec_name_lower(c.name) == "rtx" && c.clock_rate == 90000;
}

std::optional<MediaKind> kind_of(std::string_view word) {
  if (word == "audio") return MediaKind::Audio;
  if (word == "video") return MediaKind::Video;
  return std::nullopt;
}

std::string_view kind_word(MediaKind k) {
  return k == MediaKind::Audio ? "audio" : "video";
}

const std::vector<std::string> kAudioFeedback = {"transport-cc"};
const std::vector<std::string> kVideoFeedback = {"transport-cc", "ccm fir", "nack", "nack pli"};

std::vector<std::string> common_feedback(const std::vector<std::string>& offered,
                                         const std::vector<std::string>& ours) {
  std::vector<std::string> out;
  for (const auto& f : offered) {
    if (std::find(ours.begin(), ours.end(), f) != ours.end() &&
        std::find(out.begin(), out.end(), f) == out.end()) {
      out.push_back(f);
    }
  }
  return out;
}

// The transport attributes of a description: those of its first section
// that is not rejected, else of the session.
const sdp::MediaSection* first_live(const sdp::SessionDescription& d) {
  for (const auto& m : d.media) {
    if (!m.rejected()) return &m;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

class Connection::TransceiverImpl final : public RtpTransceiver {
 public:
  TransceiverImpl(MediaKind kind, std::shared_ptr<SenderImpl> sender,
                  std::shared_ptr<ReceiverImpl> receiver)
      : kind(kind), sender_(std::move(sender)), receiver_(std::move(receiver)) {}

  std::optional<std::string> mid() const override {
    std::lock_guard lock(mutex);
    return mid_;
  }
  MediaKind media_type() const override { return kind; }
  std::shared_ptr<RtpSender> sender() const override { return sender_; }
  std::shared_ptr<RtpReceiver> receiver() const override { return receiver_; }

  const MediaKind kind;
  mutable std::mutex mutex;  // guards mid_ for readers outside the connection
  std::optional<std::string> mid_;
  // The rest is guarded by the connection's mutex.
  sdp::Direction direction = sdp::Direction::SendRecv;  // what we want
  std::optional<sdp::Direction> negotiated;             // our side, last agreed
  bool from_remote = false;
  bool announced = false;
  std::optional<sdp::MediaSection> local_section;
  std::optional<sdp::MediaSection> remote_section;
  std::shared_ptr<SenderImpl> sender_;
  std::shared_ptr<ReceiverImpl> receiver_;

  void set_mid(std::string m) {
    std::lock_guard lock(mutex);
    mid_ = std::move(m);
  }
  bool has_track() const { return sender_->track() != nullptr; }
};

struct Connection::Shared {
  std::recursive_mutex emit_mutex;
  std::atomic<bool> closed{false};
  std::shared_ptr<PeerConnectionObserver> observer;
  std::shared_ptr<EventLoop> signalling;

  std::mutex state_mutex;
  std::string first_mid = "0";
  IceConnectionState ice = IceConnectionState::New;
  DtlsState dtls = DtlsState::New;
  PeerConnectionState pc = PeerConnectionState::New;

  template <class F>
  void emit(F&& call) {
    signalling->post([this_ref = weak_self, call = std::forward<F>(call)]() mutable {
      auto self = this_ref.lock();
      if (!self) return;
      std::lock_guard lock(self->emit_mutex);
      if (self->closed.load()) return;
      call(*self->observer);
    });
  }

  void on_ice(IceConnectionState s) {
    {
      std::lock_guard lock(state_mutex);
      if (ice == s) return;
      ice = s;
    }
    emit([s](PeerConnectionObserver& o) { o.on_ice_connection_change(s); });
    update();
  }
  void on_dtls(DtlsState s) {
    {
      std::lock_guard lock(state_mutex);
      dtls = s;
    }
    update();
  }
  void update() {
    PeerConnectionState next;
    {
      std::lock_guard lock(state_mutex);
      if (closed.load()) {
        next = PeerConnectionState::Closed;
      } else if (ice == IceConnectionState::Failed || dtls == DtlsState::Failed ||
                 dtls == DtlsState::Closed) {
        next = PeerConnectionState::Failed;
      } else if (ice == IceConnectionState::Disconnected) {
        next = PeerConnectionState::Disconnected;
      } else if (ice == IceConnectionState::New && dtls == DtlsState::New) {
        next = PeerConnectionState::New;
      } else if ((ice == IceConnectionState::Connected || ice == IceConnectionState::Completed) &&
                 dtls == DtlsState::Connected) {
        next = PeerConnectionState::Connected;
      } else {
        next = PeerConnectionState::Connecting;
      }
      if (next == pc) return;
      pc = next;
    }
    emit([next](PeerConnectionObserver& o) { o.on_connection_change(next); });
  }

  std::weak_ptr<Shared> weak_self;
};

// ---------------------------------------------------------------------------

std::shared_ptr<Connection> Connection::create(std::shared_ptr<FactoryContext> context,
                                               GatherPlan plan, TransportTimings timings,
                                               PeerConnectionDependencies dependencies) {
  return std::shared_ptr<Connection>(
      new Connection(std::move(context), std::move(plan), timings, std::move(dependencies)));
}

Connection::Connection(std::shared_ptr<FactoryContext> context, GatherPlan plan,
                       TransportTimings timings, PeerConnectionDependencies dependencies)
    : shared_(std::make_shared<Shared>()),
      context_(std::move(context)),
      plan_(std::move(plan)),
      timings_(timings),
      dependencies_(std::move(dependencies)),
      cname_(random_token(16)) {
  shared_->observer = dependencies_.observer;
  shared_->signalling = context_->signalling;
  shared_->weak_self = shared_;
  ice_ = IceCredentials{random_token(4), random_token(24)};
  session_id_ = random_session_id();
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  {
    // Waits for an observer call under way on another thread; from inside
    // one, the lock is ours already.
    std::lock_guard lock(shared_->emit_mutex);
    if (shared_->closed.exchange(true)) return;
  }
  std::shared_ptr<Transport> transport;
  std::shared_ptr<MediaSession> media;
  {
    std::lock_guard lock(mutex_);
    signaling_ = SignalingState::Closed;
    transport = std::move(transport_);
    media = std::move(media_);
  }
  context_->network->invoke([&] {
    if (media) media->close();
    if (transport) transport->close();
    media.reset();
    transport.reset();
  });
}

PeerConnectionState Connection::connection_state() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->closed.load() ? PeerConnectionState::Closed : shared_->pc;
}

std::expected<void, std::string> Connection::ensure_identity() {
  if (identity_) return {};
  auto made = DtlsIdentity::generate();
  if (!made) return std::unexpected(made.error());
  identity_ = std::move(*made);
  if (ice_.ufrag.empty() || ice_.password.empty()) {
    return std::unexpected(std::string("no random source for the ICE credentials"));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Offers and answers

void Connection::create_offer(const OfferOptions& options, DescriptionCallback done) {
  std::expected<std::string, std::string> result;
  {
    std::lock_guard lock(mutex_);
    result = build_offer(options);
  }
  context_->signalling->post(
      [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

void Connection::create_answer(const OfferOptions& options, DescriptionCallback done) {
  std::expected<std::string, std::string> result;
  {
    std::lock_guard lock(mutex_);
    result = build_answer(options);
  }
  context_->signalling->post(
      [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

sdp::MediaSection Connection::local_section(TransceiverImpl& t, const IceCredentials& ice,
                                            const std::string& setup, bool raw_packetization,
                                            const sdp::MediaSection* offered) {
  sdp::MediaSection m;
  m.kind = std::string(kind_word(t.kind));
  m.mid = t.mid_.value_or("");
  m.ice_ufrag = ice.ufrag;
  m.ice_pwd = ice.password;
  m.ice_options = {"trickle"};
  m.fingerprints = {identity_->fingerprint()};
  m.setup = setup;
  m.rtcp_mux = true;
  m.rtcp_rsize = true;

  const auto reject = [&] {
    sdp::MediaSection r;
    r.kind = offered != nullptr ? offered->kind : m.kind;
    r.port = 0;
    r.protocol = offered != nullptr ? offered->protocol : m.protocol;
    r.formats = offered != nullptr ? offered->formats : std::vector<std::string>{"0"};
    r.mid = m.mid;
    return r;
  };

  // Payload types: the offer's numbers in an answer; in our own offers the
  // numbers agreed before, else our defaults.
  const sdp::MediaSection* basis = offered;
  if (basis == nullptr && t.negotiated && t.remote_section) basis = &*t.remote_section;
  if (t.kind == MediaKind::Audio) {
    sdp::Codec opus;
    opus.payload_type = kOpusPayload;
    opus.name = "opus";
    opus.clock_rate = 48000;
    opus.channels = 2;
    opus.parameters = kOpusParameters;
    opus.feedback = kAudioFeedback;
    if (basis != nullptr) {
      auto found = std::find_if(basis->codecs.begin(), basis->codecs.end(), is_opus);
      if (found == basis->codecs.end()) {
        if (offered != nullptr) return reject();
      } else {
        opus.payload_type = found->payload_type;
        if (offered != nullptr) opus.feedback = common_feedback(found->feedback, kAudioFeedback);
      }
    }
    m.codecs = {opus};
  } else {
    sdp::Codec vp8;
    vp8.payload_type = kVp8Payload;
    vp8.name = "VP8";
    vp8.clock_rate = 90000;
    vp8.feedback = kVideoFeedback;
    vp8.raw_packetization = raw_packetization;
    std::optional<sdp::Codec> rtx = sdp::Codec();
    rtx->payload_type = kRtxPayload;
    rtx->name = "rtx";
    rtx->clock_rate = 90000;
    if (basis != nullptr) {
      auto found = std::find_if(basis->codecs.begin(), basis->codecs.end(), is_vp8);
      if (found == basis->codecs.end()) {
        if (offered != nullptr) return reject();
      } else {
        vp8.payload_type = found->payload_type;
        if (offered != nullptr) {
          vp8.feedback = common_feedback(found->feedback, kVideoFeedback);
          vp8.raw_packetization = raw_packetization && found->raw_packetization;
        }
        const std::string apt = std::to_string(found->payload_type);
        auto retransmission = std::find_if(
            basis->codecs.begin(), basis->codecs.end(),
            [&](const sdp::Codec& c) { return is_rtx(c) && c.parameter("apt") == apt; });
        if (retransmission != basis->codecs.end()) {
          rtx->payload_type = retransmission->payload_type;
        } else if (offered != nullptr) {
          rtx.reset();
        }
      }
    }
    m.codecs = {vp8};
    if (rtx) {
      rtx->parameters = "apt=" + std::to_string(vp8.payload_type);
      m.codecs.push_back(*rtx);
    }
  }
  for (const auto& c : m.codecs) m.formats.push_back(std::to_string(c.payload_type));

  // Header extensions.
  std::vector<sdp::Extension> ours = {{kTransportCcId, kTransportCcUri}, {kMidId, kMidUri}};
  if (t.kind == MediaKind::Video && context_->dependency_descriptor) {
    ours.push_back({kDependencyDescriptorId, kDependencyDescriptorUri});
  }
  if (offered != nullptr) {
    for (const auto& e : offered->extensions) {
      if (std::any_of(ours.begin(), ours.end(), [&](const auto& o) { return o.uri == e.uri; })) {
        m.extensions.push_back(e);
      }
    }
  } else if (basis != nullptr) {
    for (auto& e : ours) {
      if (auto id = basis->extension_id(e.uri)) e.id = *id;
    }
    m.extensions = ours;
  } else {
    m.extensions = ours;
  }

  // Direction, and who we are when we send.
  sdp::Direction direction = t.direction;
  if (!t.has_track()) direction = sdp::make_direction(false, sdp::receives(direction));
  if (offered != nullptr) {
    const sdp::Direction allowed = sdp::reversed(offered->direction);
    direction = sdp::make_direction(sdp::sends(direction) && sdp::sends(allowed),
                                    sdp::receives(direction) && sdp::receives(allowed));
  }
  m.direction = direction;
  if (sdp::sends(direction)) {
    const auto track = t.sender_->track();
    const std::string track_id = track ? track->id() : random_token(8);
    m.stream_ids = t.sender_->stream_ids();
    m.track_id = track_id;
    const std::string cname = ice_.ufrag + "-cname";
    std::string msid =
        (m.stream_ids.empty() ? std::string("-") : m.stream_ids.front()) + " " + track_id;
    m.ssrcs.push_back(sdp::Ssrc{t.sender_->ssrc, cname, msid});
    if (t.kind == MediaKind::Video && m.codecs.size() > 1) {
      m.ssrc_groups.push_back(sdp::SsrcGroup{"FID", {t.sender_->ssrc, t.sender_->rtx_ssrc}});
      m.ssrcs.push_back(sdp::Ssrc{t.sender_->rtx_ssrc, cname, msid});
    }
  }
  return m;
}

std::expected<std::string, std::string> Connection::build_offer(const OfferOptions& options) {
  if (shared_->closed.load()) return std::unexpected(std::string(kClosed));
  if (auto ok = ensure_identity(); !ok) return std::unexpected(ok.error());
  for (const auto& [kind, wanted] : {std::pair{MediaKind::Audio, options.offer_to_receive_audio},
                                     std::pair{MediaKind::Video, options.offer_to_receive_video}}) {
    if (wanted <= 0) continue;
    const bool have = std::any_of(transceivers_.begin(), transceivers_.end(),
                                  [kind](const auto& t) { return t->kind == kind; });
    if (have || transceivers_.size() >= kMaxTransceivers) continue;
    auto t = std::make_shared<TransceiverImpl>(
        kind, std::make_shared<SenderImpl>(kind, nullptr, std::vector<std::string>{}),
        std::make_shared<ReceiverImpl>(kind, random_token(12)));
    t->direction = sdp::Direction::RecvOnly;
    transceivers_.push_back(std::move(t));
  }
  IceCredentials ice = ice_;
  if (options.ice_restart || (pending_ice_ && signaling_ == SignalingState::HaveLocalOffer)) {
    if (!pending_ice_ || options.ice_restart) {
      pending_ice_ = IceCredentials{random_token(4), random_token(24)};
    }
    ice = *pending_ice_;
  }
  sdp::SessionDescription d;
  d.session_id = std::to_string(session_id_);
  d.session_version = std::to_string(++session_version_);
  d.extmap_allow_mixed = true;
  std::vector<std::string> bundle{"BUNDLE"};
  for (auto& t : transceivers_) {
    if (!t->mid_) {
      // Mids the peer has used stay theirs.
      std::string mid;
      do {
        mid = std::to_string(next_mid_++);
      } while (std::any_of(transceivers_.begin(), transceivers_.end(),
                           [&](const auto& other) { return other->mid_ == mid; }));
      t->set_mid(mid);
    }
    d.media.push_back(local_section(*t, ice, "actpass", options.raw_packetization, nullptr));
    bundle.push_back(*t->mid_);
  }
  if (bundle.size() > 1) d.groups.push_back(bundle);
  return sdp::write(d);
}

std::expected<std::string, std::string> Connection::build_answer(const OfferOptions& options) {
  if (shared_->closed.load()) return std::unexpected(std::string(kClosed));
  if (signaling_ != SignalingState::HaveRemoteOffer || !pending_remote_) {
    return std::unexpected(std::string("there is no remote offer to answer"));
  }
  if (auto ok = ensure_identity(); !ok) return std::unexpected(ok.error());
  IceCredentials ice = ice_;
  if (remote_restarted_) {
    if (!pending_ice_) pending_ice_ = IceCredentials{random_token(4), random_token(24)};
    ice = *pending_ice_;
  }
  const sdp::SessionDescription& offer = *pending_remote_;
  sdp::SessionDescription d;
  d.session_id = std::to_string(session_id_);
  d.session_version = std::to_string(++session_version_);
  d.extmap_allow_mixed = offer.extmap_allow_mixed;
  std::vector<std::string> bundle{"BUNDLE"};
  const auto offered_bundle = offer.bundle();
  for (const auto& section : offer.media) {
    auto t = std::find_if(transceivers_.begin(), transceivers_.end(),
                          [&](const auto& x) { return x->mid_ == section.mid; });
    if (section.rejected() || t == transceivers_.end()) {
      sdp::MediaSection r;
      r.kind = section.kind;
      r.port = 0;
      r.protocol = section.protocol;
      r.formats = section.formats.empty() ? std::vector<std::string>{"0"} : section.formats;
      r.mid = section.mid;
      d.media.push_back(std::move(r));
      continue;
    }
    auto m = local_section(**t, ice, "active", options.raw_packetization, &section);
    if (!m.rejected() &&
        std::find(offered_bundle.begin(), offered_bundle.end(), m.mid) != offered_bundle.end()) {
      bundle.push_back(m.mid);
    }
    d.media.push_back(std::move(m));
  }
  if (bundle.size() > 1) d.groups.push_back(bundle);
  return sdp::write(d);
}

// ---------------------------------------------------------------------------
// Setting descriptions

std::expected<void, std::string> check_session_description(SdpType /*type*/,
                                                           const std::string& text) {
  auto parsed = sdp::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

std::expected<void, std::string> Connection::set_local_description(SdpType type,
                                                                   const std::string& text) {
  std::lock_guard lock(mutex_);
  if (shared_->closed.load()) return std::unexpected(std::string(kClosed));
  auto parsed = sdp::parse(text);
  if (!parsed) return std::unexpected("the local description is not usable: " + parsed.error());
  return apply_local(type, std::move(*parsed));
}

std::expected<void, std::string> Connection::set_remote_description(SdpType type,
                                                                    const std::string& text) {
  std::lock_guard lock(mutex_);
  if (shared_->closed.load()) return std::unexpected(std::string(kClosed));
  auto parsed = sdp::parse(text);
  if (!parsed) return std::unexpected("the remote description is not usable: " + parsed.error());
  return apply_remote(type, std::move(*parsed));
}

std::expected<void, std::string> Connection::apply_local(SdpType type, sdp::SessionDescription d) {
  if (type == SdpType::Answer && signaling_ != SignalingState::HaveRemoteOffer) {
    return std::unexpected(std::string("a local answer needs a remote offer first"));
  }
  if (type == SdpType::Offer && signaling_ != SignalingState::Stable &&
      signaling_ != SignalingState::HaveLocalOffer) {
    return std::unexpected(std::string("a local offer cannot be set while answering"));
  }
  const sdp::MediaSection* live = first_live(d);
  if (live == nullptr) {
    return std::unexpected(std::string("the local description has no media section"));
  }
  if (!identity_) return std::unexpected(std::string("the description was not made here"));
  const std::string& ufrag = d.ufrag_of(*live);
  const std::string& password = d.pwd_of(*live);
  if (ufrag.empty() || password.empty()) {
    return std::unexpected(std::string("the local description has no ICE credentials"));
  }
  const bool known_ufrag = ufrag == ice_.ufrag || (pending_ice_ && ufrag == pending_ice_->ufrag);
  if (!known_ufrag) return std::unexpected(std::string("the ICE credentials are not ours"));
  // Every section must belong to one of our transceivers.
  std::vector<std::pair<TransceiverImpl*, const sdp::MediaSection*>> matched;
  for (const auto& m : d.media) {
    auto t = std::find_if(transceivers_.begin(), transceivers_.end(),
                          [&](const auto& x) { return x->mid_ == m.mid; });
    if (t == transceivers_.end()) {
      if (m.rejected()) continue;
      return std::unexpected("the local description names an unknown section " + m.mid);
    }
    if (kind_of(m.kind) != (*t)->kind) {
      return std::unexpected("the local description changes the kind of section " + m.mid);
    }
    matched.emplace_back(t->get(), &m);
  }
  for (auto& [t, m] : matched) t->local_section = *m;
  shared_->first_mid = live->mid;

  const bool restart = ufrag != ice_.ufrag;
  if (restart) ice_ = IceCredentials{ufrag, password};
  pending_ice_.reset();

  if (type == SdpType::Offer) {
    pending_local_ = std::move(d);
    if (!transport_) {
      start_transport(true);
    } else if (restart) {
      context_->network->post(
          [transport = transport_, ice = ice_] { transport->gather(ice.ufrag, ice.password); });
    }
    signaling_ = SignalingState::HaveLocalOffer;
  } else {
    local_ = std::move(d);
    remote_ = std::move(pending_remote_);
    pending_remote_.reset();
    pending_local_.reset();
    remote_restarted_ = false;
    if (!transport_) {
      start_transport(false);
    } else if (restart) {
      context_->network->post(
          [transport = transport_, ice = ice_] { transport->gather(ice.ufrag, ice.password); });
    }
    negotiate();
    push_remote_to_transport();
    signaling_ = SignalingState::Stable;
  }
  const SignalingState s = signaling_;
  shared_->emit([s](PeerConnectionObserver& o) { o.on_signaling_change(s); });
  return {};
}

std::expected<void, std::string> Connection::apply_remote(SdpType type, sdp::SessionDescription d) {
  if (type == SdpType::Answer && signaling_ != SignalingState::HaveLocalOffer) {
    return std::unexpected(std::string("a remote answer needs a local offer first"));
  }
  if (type == SdpType::Offer && signaling_ != SignalingState::Stable &&
      signaling_ != SignalingState::HaveRemoteOffer) {
    return std::unexpected(std::string("a remote offer cannot be set while offering"));
  }
  const sdp::MediaSection* live = first_live(d);
  if (live == nullptr) {
    return std::unexpected(std::string("the remote description has no media section"));
  }
  for (const auto& m : d.media) {
    if (m.rejected() || !kind_of(m.kind)) continue;
    if (d.ufrag_of(m).empty() || d.pwd_of(m).empty()) {
      return std::unexpected("section " + m.mid + " has no ICE credentials");
    }
    if (d.fingerprints_of(m).empty()) {
      return std::unexpected("section " + m.mid + " has no DTLS fingerprint");
    }
    if (!m.rtcp_mux) return std::unexpected("section " + m.mid + " does not multiplex RTCP");
    if (m.mid.empty()) return std::unexpected(std::string("a media section has no mid"));
  }
  const std::string& setup = d.setup_of(*live);
  if (type == SdpType::Answer && setup != "active" && setup != "passive") {
    return std::unexpected(std::string("the answer does not choose a DTLS role"));
  }

  std::vector<std::shared_ptr<TransceiverImpl>> receiving;
  if (type == SdpType::Offer) {
    for (const auto& m : d.media) {
      const auto kind = kind_of(m.kind);
      if (!kind || m.rejected()) continue;
      auto t = std::find_if(transceivers_.begin(), transceivers_.end(),
                            [&](const auto& x) { return x->mid_ == m.mid; });
      if (t != transceivers_.end() && (*t)->kind != *kind) {
        return std::unexpected("the remote description changes the kind of section " + m.mid);
      }
      if (t == transceivers_.end()) {
        // A transceiver of our own waiting for a section of its kind.
        t = std::find_if(transceivers_.begin(), transceivers_.end(), [&](const auto& x) {
          return x->kind == *kind && !x->mid_ && !x->from_remote;
        });
        if (t != transceivers_.end()) (*t)->set_mid(m.mid);
      }
      if (t == transceivers_.end()) {
        if (transceivers_.size() >= kMaxTransceivers) continue;
        auto created = std::make_shared<TransceiverImpl>(
            *kind, std::make_shared<SenderImpl>(*kind, nullptr, std::vector<std::string>{}),
            std::make_shared<ReceiverImpl>(*kind,
                                           m.track_id.empty() ? random_token(12) : m.track_id));
        created->from_remote = true;
        created->direction = sdp::Direction::RecvOnly;
        created->set_mid(m.mid);
        transceivers_.push_back(created);
        t = transceivers_.end() - 1;
      }
      (*t)->remote_section = m;
      (*t)->receiver_->set_stream_ids(m.stream_ids);
      if (sdp::sends(m.direction) && !(*t)->announced) receiving.push_back(*t);
    }
    const std::string& ufrag = d.ufrag_of(*live);
    if (!remote_ufrag_.empty() && ufrag != remote_ufrag_) remote_restarted_ = true;
    remote_ufrag_ = ufrag;
    pending_remote_ = std::move(d);
    signaling_ = SignalingState::HaveRemoteOffer;
    if (transport_) push_remote_to_transport();
  } else {
    for (const auto& m : d.media) {
      auto t = std::find_if(transceivers_.begin(), transceivers_.end(),
                            [&](const auto& x) { return x->mid_ == m.mid; });
      if (t == transceivers_.end()) continue;
      if (m.rejected()) {
        (*t)->remote_section.reset();
        continue;
      }
      (*t)->remote_section = m;
      (*t)->receiver_->set_stream_ids(m.stream_ids);
      if (sdp::sends(m.direction) && !(*t)->announced) receiving.push_back(*t);
    }
    remote_ufrag_ = d.ufrag_of(*live);
    local_ = std::move(pending_local_);
    pending_local_.reset();
    remote_ = std::move(d);
    negotiate();
    push_remote_to_transport();
    signaling_ = SignalingState::Stable;
  }
  const SignalingState s = signaling_;
  shared_->emit([s](PeerConnectionObserver& o) { o.on_signaling_change(s); });
  announce_tracks(std::move(receiving));
  return {};
}

void Connection::announce_tracks(std::vector<std::shared_ptr<TransceiverImpl>> added) {
  for (auto& t : added) {
    t->announced = true;
    std::shared_ptr<RtpTransceiver> transceiver = t;
    shared_->emit([transceiver](PeerConnectionObserver& o) { o.on_track(transceiver); });
  }
}

void Connection::negotiate() {
  if (!local_ || !remote_) return;
  const bool offerer = signaling_ == SignalingState::HaveLocalOffer;
  for (auto& t : transceivers_) {
    if (!t->local_section || !t->remote_section || t->local_section->rejected()) {
      t->negotiated.reset();
      continue;
    }
    // The answer states the answerer's side; the offerer takes its mirror.
    t->negotiated =
        offerer ? sdp::reversed(t->remote_section->direction) : t->local_section->direction;
  }
  apply_media();
}

void Connection::start_transport(bool controlling) {
  controlling_ = controlling;
  auto shared = shared_;
  auto plan = plan_;
  // The media session sends through the transport and hears from it; both
  // live on the network loop and reach each other weakly.
  auto transport_slot = std::make_shared<std::weak_ptr<Transport>>();
  auto media = MediaSession::create(
      context_->network, context_->media,
      [transport_slot](std::vector<std::uint8_t>& packet) {
        auto t = transport_slot->lock();
        return t && t->send_rtp(packet);
      },
      [transport_slot](std::vector<std::uint8_t>& packet) {
        auto t = transport_slot->lock();
        return t && t->send_rtcp(packet);
      });
  std::weak_ptr<MediaSession> weak_media = media;
  Transport::Events events{
      .candidate =
          [shared](const Candidate& c) {
            std::string mid;
            {
              std::lock_guard lock(shared->state_mutex);
              mid = shared->first_mid;
            }
            const IceCandidate candidate{mid, candidate_text(c), 0};
            shared->emit([candidate](PeerConnectionObserver& o) { o.on_ice_candidate(candidate); });
          },
      .gathering =
          [shared](IceGatheringState s) {
            shared->emit([s](PeerConnectionObserver& o) { o.on_ice_gathering_change(s); });
          },
      .ice_state = [shared](IceConnectionState s) { shared->on_ice(s); },
      .dtls_state =
          [shared, weak_media](DtlsState s) {
            if (s == DtlsState::Failed || s == DtlsState::Closed) {
              if (auto m = weak_media.lock()) m->set_writable(false);
            }
            shared->on_dtls(s);
          },
      .secure =
          [weak_media] {
            if (auto m = weak_media.lock()) m->set_writable(true);
          },
      .rtp =
          [weak_media](std::vector<std::uint8_t>& packet) {
            if (auto m = weak_media.lock()) m->on_rtp(packet);
          },
      .rtcp =
          [weak_media](std::vector<std::uint8_t>& packet) {
            if (auto m = weak_media.lock()) m->on_rtcp(packet);
          },
  };
  auto transport = Transport::create(*context_->network, std::move(plan), dependencies_.verifier,
                                     timings_, identity_, controlling, std::move(events));
  *transport_slot = transport;
  transport_ = transport;
  media_ = media;
  context_->network->invoke([&] {
    if (bitrate_) media->set_bitrate(*bitrate_);
    transport->gather(ice_.ufrag, ice_.password);
  });
}

void Connection::push_remote_to_transport() {
  if (!transport_) return;
  const sdp::SessionDescription* remote = remote_ ? &*remote_ : nullptr;
  if (pending_remote_) remote = &*pending_remote_;
  if (remote == nullptr) return;
  const sdp::MediaSection* live = first_live(*remote);
  if (live == nullptr) return;
  // Our role follows from theirs: an offer's actpass makes the answerer
  // (us) the client; in an answer, "active" makes us the server.
  const std::string& setup = remote->setup_of(*live);
  const DtlsRole role = setup == "active" ? DtlsRole::Server : DtlsRole::Client;
  std::vector<Candidate> candidates;
  for (const auto& text : live->candidates) {
    if (auto c = parse_candidate(text)) candidates.push_back(*c);
  }
  for (auto& c : early_candidates_) candidates.push_back(std::move(c));
  early_candidates_.clear();
  context_->network->post(
      [transport = transport_, ufrag = remote->ufrag_of(*live), password = remote->pwd_of(*live),
       fingerprints = remote->fingerprints_of(*live), role, candidates = std::move(candidates)] {
        transport->set_remote(ufrag, password, fingerprints, role);
        for (const auto& c : candidates) transport->add_remote_candidate(c);
      });
}

std::expected<void, std::string> check_ice_candidate(const IceCandidate& candidate) {
  if (candidate.candidate.empty()) return {};  // the end of candidates
  auto parsed = parse_candidate(candidate.candidate);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

std::expected<void, std::string> Connection::add_ice_candidate(const IceCandidate& candidate) {
  std::lock_guard lock(mutex_);
  if (shared_->closed.load()) return std::unexpected(std::string(kClosed));
  if (!remote_ && !pending_remote_) {
    return std::unexpected(std::string("a candidate needs a remote description first"));
  }
  if (candidate.candidate.empty()) return {};
  auto parsed = parse_candidate(candidate.candidate);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& description = pending_remote_ ? *pending_remote_ : *remote_;
  const bool known =
      std::any_of(description.media.begin(), description.media.end(),
                  [&](const auto& m) { return m.mid == candidate.sdp_mid; }) ||
      (candidate.sdp_mid.empty() && candidate.sdp_mline_index >= 0 &&
       static_cast<std::size_t>(candidate.sdp_mline_index) < description.media.size());
  if (!known) return std::unexpected("no media section " + candidate.sdp_mid);
  if (!transport_) {
    if (early_candidates_.size() < 64) early_candidates_.push_back(*parsed);
    return {};
  }
  const bool taken =
      context_->network->invoke([&] { return transport_->add_remote_candidate(*parsed); });
  if (!taken) return std::unexpected(std::string("the candidate was refused"));
  return {};
}

// ---------------------------------------------------------------------------
// Tracks and media

std::expected<std::shared_ptr<RtpSender>, std::string> Connection::add_track(
    std::shared_ptr<MediaStreamTrack> track, const std::vector<std::string>& stream_ids) {
  std::lock_guard lock(mutex_);
  if (shared_->closed.load()) return std::unexpected(std::string(kClosed));
  if (!track) return std::unexpected(std::string("no track given"));
  const MediaKind kind = track->kind();
  for (const auto& t : transceivers_) {
    if (t->sender_->track() == track) {
      return std::unexpected(std::string("the track has a sender already"));
    }
  }
  // A transceiver the peer opened that has nothing to send yet takes it.
  for (auto& t : transceivers_) {
    if (t->kind == kind && !t->has_track() && t->from_remote) {
      t->sender_->set_track(track, stream_ids);
      t->direction = sdp::Direction::SendRecv;
      return std::shared_ptr<RtpSender>(t->sender_);
    }
  }
  if (transceivers_.size() >= kMaxTransceivers) {
    return std::unexpected(std::string("too many transceivers"));
  }
  auto t =
      std::make_shared<TransceiverImpl>(kind, std::make_shared<SenderImpl>(kind, track, stream_ids),
                                        std::make_shared<ReceiverImpl>(kind, random_token(12)));
  t->direction = sdp::Direction::SendRecv;
  transceivers_.push_back(t);
  return std::shared_ptr<RtpSender>(t->sender_);
}

std::vector<std::shared_ptr<RtpTransceiver>> Connection::transceivers() const {
  std::lock_guard lock(mutex_);
  return {transceivers_.begin(), transceivers_.end()};
}

SessionConfig Connection::media_config() const {
  SessionConfig config;
  config.cname = cname_;
  const bool offerer = signaling_ == SignalingState::HaveLocalOffer;
  bool first = true;
  for (const auto& t : transceivers_) {
    if (!t->negotiated || !t->local_section || !t->remote_section) continue;
    // The answer says what was agreed; the offer keeps the numbers.
    const sdp::MediaSection& answer = offerer ? *t->remote_section : *t->local_section;
    const sdp::MediaSection& offer = offerer ? *t->local_section : *t->remote_section;
    const sdp::MediaSection& remote = *t->remote_section;
    if (first) {
      config.extensions.mid = answer.extension_id(kMidUri).value_or(0);
      config.extensions.transport_cc = answer.extension_id(kTransportCcUri).value_or(0);
      first = false;
    }
    if (t->kind == MediaKind::Video && config.extensions.dependency_descriptor == 0) {
      config.extensions.dependency_descriptor =
          answer.extension_id(kDependencyDescriptorUri).value_or(0);
    }
    const auto codec = std::find_if(answer.codecs.begin(), answer.codecs.end(), [&](const auto& c) {
      return t->kind == MediaKind::Audio ? is_opus(c) : is_vp8(c);
    });
    if (codec == answer.codecs.end()) continue;
    const sdp::Codec* offered = offer.codec(codec->payload_type);
    const sdp::Codec* theirs = remote.codec(codec->payload_type);
    const std::string apt = std::to_string(codec->payload_type);
    const auto rtx = std::find_if(answer.codecs.begin(), answer.codecs.end(), [&](const auto& c) {
      return is_rtx(c) && c.parameter("apt") == apt;
    });
    if (codec->has_feedback("transport-cc") && config.extensions.transport_cc != 0) {
      config.transport_cc = true;
    }
    const bool raw = codec->raw_packetization && offered != nullptr && offered->raw_packetization;
    const int rtx_payload = rtx != answer.codecs.end() ? rtx->payload_type : -1;
    if (sdp::sends(*t->negotiated) && t->has_track()) {
      SendConfig send;
      send.kind = t->kind;
      send.mid = t->mid_.value_or("");
      send.sender = t->sender_;
      send.payload_type = codec->payload_type;
      send.rtx_payload_type = rtx_payload;
      send.raw = raw;
      send.parameters = theirs != nullptr ? theirs->parameters : std::string();
      send.nack = codec->has_feedback("nack");
      config.sends.push_back(std::move(send));
    }
    if (sdp::receives(*t->negotiated)) {
      ReceiveConfig receive;
      receive.kind = t->kind;
      receive.mid = t->mid_.value_or("");
      receive.receiver = t->receiver_;
      receive.payload_type = codec->payload_type;
      receive.rtx_payload_type = rtx_payload;
      receive.raw = raw;
      receive.nack = codec->has_feedback("nack");
      receive.pli = codec->has_feedback("nack pli");
      receive.fir = codec->has_feedback("ccm fir");
      for (const auto& g : remote.ssrc_groups) {
        if (g.semantics == "FID" && g.ssrcs.size() == 2) {
          receive.ssrcs.push_back(g.ssrcs[0]);
          receive.rtx_ssrc = g.ssrcs[1];
        }
      }
      if (receive.ssrcs.empty()) {
        for (const auto& s : remote.ssrcs) receive.ssrcs.push_back(s.ssrc);
      }
      config.receives.push_back(std::move(receive));
    }
  }
  return config;
}

void Connection::apply_media() {
  if (!media_) return;
  context_->network->post(
      [media = media_, config = media_config()]() mutable { media->configure(std::move(config)); });
}

namespace {

std::string_view pair_state_word(IcePairState s) {
  switch (s) {
    case IcePairState::Frozen:
      return "frozen";
    case IcePairState::Waiting:
      return "waiting";
    case IcePairState::InProgress:
      return "in-progress";
    case IcePairState::Succeeded:
      return "succeeded";
    case IcePairState::Failed:
      return "failed";
  }
  return "failed";
}

std::string_view dtls_state_word(DtlsState s) {
  switch (s) {
    case DtlsState::New:
      return "new";
    case DtlsState::Connecting:
      return "connecting";
    case DtlsState::Connected:
      return "connected";
    case DtlsState::Failed:
      return "failed";
    case DtlsState::Closed:
      return "closed";
  }
  return "new";
}

json::Value candidate_stats(const std::string& id, const Candidate& c, bool local,
                            std::string_view relay_protocol, double timestamp) {
  json::Object o;
  o.insert("id", id);
  o.insert("type", local ? "local-candidate" : "remote-candidate");
  o.insert("timestamp", timestamp);
  o.insert("transportId", "T01");
  o.insert("address", c.hostname.empty() ? c.address.address_text() : c.hostname);
  o.insert("port", static_cast<std::uint64_t>(c.address.port));
  o.insert("protocol", c.protocol);
  o.insert("candidateType", std::string(candidate_type_word(c.type)));
  o.insert("priority", static_cast<std::uint64_t>(c.priority));
  o.insert("foundation", c.foundation);
  if (local && c.type == CandidateType::Relay && !relay_protocol.empty()) {
    o.insert("relayProtocol", std::string(relay_protocol));
  }
  return json::Value(std::move(o));
}

}  // namespace

void Connection::get_stats(StatsCallback done) {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<MediaSession> media;
  {
    std::lock_guard lock(mutex_);
    transport = transport_;
    media = media_;
  }
  const double timestamp =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()) /
      1000.0;
  json::Array report;
  if (transport && !shared_->closed.load()) {
    context_->network->invoke([&] {
      const auto pairs = transport->pairs();
      const auto available = media ? media->available_outgoing_bitrate() : std::nullopt;
      json::Object t;
      t.insert("id", "T01");
      t.insert("type", "transport");
      t.insert("timestamp", timestamp);
      t.insert("dtlsState", std::string(dtls_state_word(transport->dtls_state())));
      t.insert("dtlsCipher", transport->dtls_cipher());
      t.insert("srtpCipher", transport->srtp_cipher());
      std::uint64_t sent = 0;
      std::uint64_t received = 0;
      std::vector<std::string> seen;
      json::Array candidates;
      json::Array pair_stats;
      for (const auto& p : pairs) {
        sent += p.bytes_sent;
        received += p.bytes_received;
        const std::string id = "CP" + p.local_id + "_" + p.remote_id;
        if (p.selected) t.insert("selectedCandidatePairId", id);
        json::Object o;
        o.insert("id", id);
        o.insert("type", "candidate-pair");
        o.insert("timestamp", timestamp);
        o.insert("transportId", "T01");
        o.insert("localCandidateId", p.local_id);
        o.insert("remoteCandidateId", p.remote_id);
        o.insert("state", std::string(pair_state_word(p.state)));
        o.insert("nominated", p.nominated);
        o.insert("requestsSent", p.requests_sent);
        o.insert("responsesReceived", p.responses_received);
        o.insert("requestsReceived", p.requests_received);
        o.insert("bytesSent", p.bytes_sent);
        o.insert("bytesReceived", p.bytes_received);
        o.insert("packetsSent", p.packets_sent);
        o.insert("packetsReceived", p.packets_received);
        if (p.rtt_seconds) o.insert("currentRoundTripTime", *p.rtt_seconds);
        if (p.selected && available) {
          o.insert("availableOutgoingBitrate", static_cast<double>(*available));
        }
        pair_stats.emplace_back(std::move(o));
        for (const auto& [cid, c, local, relay] :
             {std::tuple{p.local_id, p.local, true, p.local_relay_protocol},
              std::tuple{p.remote_id, p.remote, false, std::string()}}) {
          if (std::find(seen.begin(), seen.end(), cid) != seen.end()) continue;
          seen.push_back(cid);
          candidates.push_back(candidate_stats(cid, c, local, relay, timestamp));
        }
      }
      t.insert("bytesSent", sent);
      t.insert("bytesReceived", received);
      report.emplace_back(std::move(t));
      for (auto& p : pair_stats) report.push_back(std::move(p));
      for (auto& c : candidates) report.push_back(std::move(c));
      if (media) {
        for (auto& m : media->stats(0)) report.push_back(std::move(m));
      }
    });
  }
  context_->signalling->post([done = std::move(done), text = json::to_text(json::Value(
                                                          std::move(report)))] { done(text); });
}

std::expected<void, std::string> Connection::set_bitrate(const BitrateSettings& settings) {
  std::lock_guard lock(mutex_);
  if (shared_->closed.load()) return std::unexpected(std::string(kClosed));
  if (settings.min_bitrate_bps && settings.max_bitrate_bps &&
      *settings.min_bitrate_bps > *settings.max_bitrate_bps) {
    return std::unexpected(std::string("the minimum bitrate is above the maximum"));
  }
  bitrate_ = settings;
  if (media_) {
    context_->network->post([media = media_, settings] { media->set_bitrate(settings); });
  }
  return {};
}

}  // namespace tavrin::call::rtc
