// SFrame protect/unprotect against the floor: the same frames sealed and
// opened by the most direct code over OpenSSL's EVP calls.
//
//   bench_sframe [--frames=N] [--rounds=R] [benchmark flags]
//
// Runs N frames (default 1,000,000) per case in R rounds (default 20), the
// rounds of all cases in random order, and prints each case's fastest round
// relative to the fastest round of the floor of its size. Target: protect and
// unprotect into a reused buffer, as the frame transformers call them, at
// most 1.1 times the floor at both sizes; exits with 1 when one misses it.
// The new-buffer cases show what an allocation per frame would add and are
// not judged.
//
// The floor does per frame what any correct SFrame code must do for a KID
// whose key it already holds, and nothing else. Like ours it keeps one
// AES-128-GCM context per KID, keyed once with the KID's derived key; then
//   seal: writes the header (the first byte, the KID bytes kept from set-up,
//         the counter bytes; whole 8-byte stores), makes the nonce as salt
//         XOR counter (one 8-byte XOR), and passes EVP the IV, the header as
//         AAD and the payload, then takes the 16-byte tag, into a reused
//         buffer sized per frame;
//   open: reads the field lengths from the first byte and the counter after
//         the KID bytes, makes the same nonce, and passes EVP the IV, the
//         header as AAD, the ciphertext and the 16-byte tag, then the final
//         check.
// Its counter runs from 0 as ours does, so each frame's header, and so its
// AAD, is as long as ours (1 + 8 KID bytes + 0-3 counter bytes here); before
// timing, its first frames are checked to equal ours byte for byte and to
// open. It leaves out only what our design adds: the key lookup by KID, the
// epoch, direction and counter-limit checks. Without AAD it would leave out
// work SFrame cannot skip, since every frame authenticates its header.
//
// Under load, wall-clock ratios still wander; instruction counts do not. The
// instructions per frame of a case are the difference of the totals that
//   valgrind --tool=callgrind bench_sframe --frames=N --rounds=1
//       --benchmark_filter='^BM_RawSeal/160/'
// counts at two values of N, over the difference of N.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/process_settings.hpp"
#include "call/sframe.hpp"

namespace {

using tavrin::call::Bytes;
using tavrin::call::derive_sframe_key_and_salt;
using tavrin::call::SframeContext;
using tavrin::call::SframeContextProbe;
using tavrin::call::SframeKeyMaterial;
using tavrin::call::SframeSuite;
using tavrin::call::write_sframe_header;

constexpr SframeSuite kSuite = SframeSuite::Aes128GcmSha256;
// A fixed sender tag with its top bit set: every run sends under the same
// 8-byte KID, as most random tags give.
constexpr std::uint64_t kSenderTag = 0xA5'C3F0'1E2DULL;
constexpr std::uint8_t kStreamKind = 1;
constexpr std::uint64_t kEpoch = 1;
constexpr std::uint32_t kSenderIndex = 1;
constexpr std::uint64_t kSendKid =
    (kSenderTag << 24) | (std::uint64_t{kStreamKind} << 20) | (kSenderIndex << 4) | kEpoch;

Bytes payload_of(std::size_t n) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return p;
}

Bytes call_key() {
  return Bytes(16, 0x42);
}

SframeContext sender() {
  SframeContext tx(kSuite, {});
  if (!tx.set_key(kEpoch, call_key(), kSenderIndex)) std::abort();
  SframeContextProbe::set_sender_tag(tx, kSenderTag);
  return tx;
}

SframeContext receiver() {
  SframeContext rx(kSuite, {});
  if (!rx.set_key(kEpoch, call_key(), kSenderIndex + 1)) std::abort();
  return rx;
}

void BM_Protect(benchmark::State& state) {
  SframeContext tx = sender();
  Bytes payload = payload_of(static_cast<std::size_t>(state.range(0)));
  Bytes out;
  for (auto _ : state) {
    if (!tx.protect_into(kStreamKind, {}, payload, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ProtectNewBuffer(benchmark::State& state) {
  SframeContext tx = sender();
  Bytes payload = payload_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = tx.protect(kStreamKind, {}, payload);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The receiver opens the sender's first frame again and again: SFrame keeps
// no record of counters seen.
void BM_Unprotect(benchmark::State& state) {
  SframeContext tx = sender(), rx = receiver();
  Bytes frame = *tx.protect(kStreamKind, {}, payload_of(static_cast<std::size_t>(state.range(0))));
  Bytes out;
  for (auto _ : state) {
    if (!rx.unprotect_into({}, frame, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_UnprotectNewBuffer(benchmark::State& state) {
  SframeContext tx = sender(), rx = receiver();
  Bytes frame = *tx.protect(kStreamKind, {}, payload_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto out = rx.unprotect({}, frame);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor: the per-frame work of the most direct SFrame code for one known
// KID, built on OpenSSL as ours is. See the file comment for what it does.
class FloorGcm {
 public:
  FloorGcm(std::uint64_t kid, bool decrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    SframeKeyMaterial m = derive_sframe_key_and_salt(kSuite, kid, call_key());
    int ok = decrypt ? EVP_DecryptInit_ex2(ctx_, EVP_aes_128_gcm(), m.key.data(), nullptr, nullptr)
                     : EVP_EncryptInit_ex2(ctx_, EVP_aes_128_gcm(), m.key.data(), nullptr, nullptr);
    if (ctx_ == nullptr || ok != 1) std::abort();
    std::memcpy(nonce_.data(), m.salt.data(), nonce_.size());
    std::memcpy(&salt_tail_, m.salt.data() + 4, 8);
    // The KID's part of the header never changes: its first-byte bits and bytes.
    std::array<std::uint8_t, tavrin::call::kSframeMaxHeaderSize> h{};
    std::size_t n = write_sframe_header(kid, 0, h);
    kid_bits_ = h[0];
    kid_len_ = n - 1;
    std::memcpy(&kid_be_, h.data() + 1, kid_len_);
  }
  ~FloorGcm() { EVP_CIPHER_CTX_free(ctx_); }
  FloorGcm(const FloorGcm&) = delete;
  FloorGcm& operator=(const FloorGcm&) = delete;

  // header || ciphertext || tag of frame `ctr` into out.
  void seal(std::uint64_t ctr, const Bytes& payload, Bytes& out) {
    const std::size_t cn = ctr < 8 ? 0 : (static_cast<std::size_t>(std::bit_width(ctr)) + 7) / 8;
    const std::size_t hn = 1 + kid_len_ + cn;
    const std::size_t n = payload.size();
    out.resize(hn + n + kTag);
    std::uint8_t* o = out.data();
    o[0] = static_cast<std::uint8_t>(kid_bits_ | (cn == 0 ? ctr : 0x08 | (cn - 1)));
    // Whole 8-byte stores: the bytes past the header land where the
    // ciphertext goes next.
    std::memcpy(o + 1, &kid_be_, 8);
    const std::uint64_t be = std::byteswap(ctr);
    const std::uint64_t ctr_left = cn == 0 ? 0 : std::byteswap(ctr << (64 - 8 * cn));
    std::memcpy(o + 1 + kid_len_, &ctr_left, 8);
    set_nonce(be);
    int len = 0;
    if (EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce_.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx_, nullptr, &len, o, static_cast<int>(hn)) != 1 ||
        EVP_EncryptUpdate(ctx_, o + hn, &len, payload.data(), static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx_, o + hn + n, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTag, o + hn + n) != 1) {
      std::abort();
    }
  }

  // Opens a frame of this KID into out; false when it does not authenticate.
  bool open(const Bytes& frame, Bytes& out) {
    const std::uint8_t* f = frame.data();
    // Only the lengths and the counter are read: with one key there is no KID
    // to look up, and a frame of another KID fails authentication anyway.
    const std::size_t kn = (f[0] & 0x80) ? ((f[0] >> 4) & 0x07) + 1 : 0;
    const std::size_t cn = (f[0] & 0x08) ? (f[0] & 0x07) + 1 : 0;
    const std::size_t hn = 1 + kn + cn;
    if (frame.size() < hn + kTag) return false;
    std::uint64_t ctr = cn == 0 ? f[0] & 0x07 : 0;
    for (std::size_t i = 0; i < cn; ++i) ctr = (ctr << 8) | f[1 + kn + i];
    set_nonce(std::byteswap(ctr));
    const std::size_t n = frame.size() - hn - kTag;
    out.resize(n);
    int len = 0;
    return EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce_.data(), nullptr) == 1 &&
           EVP_DecryptUpdate(ctx_, nullptr, &len, f, static_cast<int>(hn)) == 1 &&
           EVP_DecryptUpdate(ctx_, out.data(), &len, f + hn, static_cast<int>(n)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTag,
                               const_cast<std::uint8_t*>(f + hn + n)) == 1 &&
           EVP_DecryptFinal_ex(ctx_, out.data() + n, &len) == 1;
  }

 private:
  static constexpr int kTag = static_cast<int>(tavrin::call::kSframeTagSize);

  // salt XOR the big-endian counter: one 8-byte XOR into the nonce's tail.
  void set_nonce(std::uint64_t ctr_be) {
    const std::uint64_t tail = salt_tail_ ^ ctr_be;
    std::memcpy(nonce_.data() + 4, &tail, 8);
  }

  EVP_CIPHER_CTX* ctx_;
  std::array<std::uint8_t, tavrin::call::kSframeSaltSize> nonce_{};
  std::uint64_t salt_tail_ = 0;
  std::uint8_t kid_bits_ = 0;
  std::size_t kid_len_ = 0;
  std::uint64_t kid_be_ = 0;  // the KID bytes as they stand in memory, zero-padded
};

// Before any timing: the floor must produce and open exactly our frames, so
// that both sides do the same work.
void check_floor_matches(std::size_t size) {
  SframeContext tx = sender();
  Bytes payload = payload_of(size), ours, floor_frame, opened;
  FloorGcm seal(kSendKid, false), open(kSendKid, true);
  for (std::uint64_t ctr = 0; ctr < 300; ++ctr) {
    if (!tx.protect_into(kStreamKind, {}, payload, ours)) std::abort();
    seal.seal(ctr, payload, floor_frame);
    if (floor_frame != ours || !open.open(ours, opened) || opened != payload) {
      std::fprintf(stderr, "the floor's frame %llu of %zu bytes differs from ours\n",
                   static_cast<unsigned long long>(ctr), size);
      std::abort();
    }
  }
}

void BM_RawSeal(benchmark::State& state) {
  FloorGcm g(kSendKid, false);
  Bytes payload = payload_of(static_cast<std::size_t>(state.range(0)));
  Bytes out;
  std::uint64_t n = 0;
  for (auto _ : state) {
    g.seal(n++, payload, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawOpen(benchmark::State& state) {
  FloorGcm seal(kSendKid, false), open(kSendKid, true);
  Bytes frame, out;
  seal.seal(0, payload_of(static_cast<std::size_t>(state.range(0))), frame);
  for (auto _ : state) {
    if (!open.open(frame, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Keeps each case's fastest round, its time per frame, so the ratios can be
// printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "min") continue;
      auto [it, fresh] = ns_.try_emplace(r.run_name.str(), r.GetAdjustedRealTime());
      if (!fresh) it->second = std::min(it->second, r.GetAdjustedRealTime());
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio to the floor (1.00 = same speed):\n");
    for (int size : {1200, 160}) {
      std::string s = "/" + std::to_string(size) + "/iterations:";
      auto find = [&](std::string_view name) -> double {
        for (const auto& [k, v] : ns_) {
          if (k.starts_with(std::string(name) + s)) return v;
        }
        return 0;
      };
      double seal = find("BM_RawSeal"), open = find("BM_RawOpen");
      double protect = find("BM_Protect"), unprotect = find("BM_Unprotect");
      if (seal <= 0 || open <= 0 || protect <= 0 || unprotect <= 0) {
        complete_ = false;
        continue;
      }
      std::printf(
          "  %4d bytes: protect %.2fx (new buffer %.2fx), unprotect %.2fx (new buffer %.2fx); "
          "target <= %.1f\n",
          size, protect / seal, find("BM_ProtectNewBuffer") / seal, unprotect / open,
          find("BM_UnprotectNewBuffer") / open, kRatioGoal);
      worst_ = std::max({worst_, protect / seal, unprotect / open});
    }
  }

  // 0 when every judged ratio is within the target, else 1.
  int verdict() const {
    if (!complete_) {
      std::printf("a case or its floor did not run: the target is not judged\n");
      return 0;
    }
    const bool ok = worst_ <= kRatioGoal;
    std::printf("largest ratio %.2f: %s\n", worst_, ok ? "all targets met" : "a target was missed");
    return ok ? 0 : 1;
  }

  static constexpr double kRatioGoal = 1.1;

 private:
  std::map<std::string, double> ns_;
  double worst_ = 0;
  bool complete_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  // What the app runs under: every road it measures runs there too.
  tavrin::apply_process_settings();
  long frames = 1'000'000;
  long rounds = 20;
  // Rounds of all cases in random order, judged by each case's fastest round:
  // a load that comes and goes then slows some rounds of every case alike
  // instead of whole cases. Flags given later override these.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  std::vector<char*> args = {argv[0], interleave, aggregates};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--frames=")) {
      frames = std::atol(argv[i] + 9);
    } else if (a.starts_with("--rounds=")) {
      rounds = std::max(1L, std::atol(argv[i] + 9));
    } else {
      args.push_back(argv[i]);
    }
  }
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> cases[] = {{"BM_RawSeal", BM_RawSeal},
                                              {"BM_Protect", BM_Protect},
                                              {"BM_ProtectNewBuffer", BM_ProtectNewBuffer},
                                              {"BM_RawOpen", BM_RawOpen},
                                              {"BM_Unprotect", BM_Unprotect},
                                              {"BM_UnprotectNewBuffer", BM_UnprotectNewBuffer}};
  for (auto [name, fn] : cases) {
    benchmark::RegisterBenchmark(name, fn)
        ->Arg(1200)
        ->Arg(160)
        ->Iterations(std::max(1L, frames / rounds))
        ->Repetitions(static_cast<int>(rounds))
        ->ComputeStatistics(
            "min", [](const std::vector<double>& v) { return *std::ranges::min_element(v); });
  }
  for (std::size_t size : {1200, 160}) check_floor_matches(size);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.verdict();
}
