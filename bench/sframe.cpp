// SFrame protect/unprotect against the floor: raw OpenSSL AES-128-GCM seal
// and open of the same sizes with a cipher context set up once.
//
//   bench_sframe [--frames=N] [benchmark flags]
//
// Runs N frames (default 1,000,000) per case and prints each case's time
// relative to the floor of its size. Target: protect and unprotect into a
// reused buffer, as the frame transformers call them, at most 1.1 times the
// floor at both sizes; exits with 1 when one misses it. The new-buffer cases
// show what an allocation per frame would add and are not judged.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "call/sframe.hpp"

namespace {

using tavrin::call::Bytes;
using tavrin::call::SframeContext;
using tavrin::call::SframeSuite;

Bytes payload_of(std::size_t n) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return p;
}

Bytes call_key() {
  return Bytes(16, 0x42);
}

void sender_and_receiver(SframeContext& tx, SframeContext& rx) {
  if (!tx.set_key(1, call_key(), 1) || !rx.set_key(1, call_key(), 2)) std::abort();
}

void BM_Protect(benchmark::State& state) {
  SframeContext tx(SframeSuite::Aes128GcmSha256, {}), rx(SframeSuite::Aes128GcmSha256, {});
  sender_and_receiver(tx, rx);
  Bytes payload = payload_of(static_cast<std::size_t>(state.range(0)));
  Bytes out;
  for (auto _ : state) {
    if (!tx.protect_into(1, {}, payload, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ProtectNewBuffer(benchmark::State& state) {
  SframeContext tx(SframeSuite::Aes128GcmSha256, {}), rx(SframeSuite::Aes128GcmSha256, {});
  sender_and_receiver(tx, rx);
  Bytes payload = payload_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = tx.protect(1, {}, payload);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Unprotect(benchmark::State& state) {
  SframeContext tx(SframeSuite::Aes128GcmSha256, {}), rx(SframeSuite::Aes128GcmSha256, {});
  sender_and_receiver(tx, rx);
  Bytes frame = *tx.protect(1, {}, payload_of(static_cast<std::size_t>(state.range(0))));
  Bytes out;
  for (auto _ : state) {
    if (!rx.unprotect_into({}, frame, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_UnprotectNewBuffer(benchmark::State& state) {
  SframeContext tx(SframeSuite::Aes128GcmSha256, {}), rx(SframeSuite::Aes128GcmSha256, {});
  sender_and_receiver(tx, rx);
  Bytes frame = *tx.protect(1, {}, payload_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto out = rx.unprotect({}, frame);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor: one EVP context keyed once, a fresh nonce per frame, no AAD.
struct RawGcm {
  explicit RawGcm(bool decrypt) : ctx(EVP_CIPHER_CTX_new()) {
    Bytes key = call_key();
    int ok = decrypt ? EVP_DecryptInit_ex2(ctx, EVP_aes_128_gcm(), key.data(), nullptr, nullptr)
                     : EVP_EncryptInit_ex2(ctx, EVP_aes_128_gcm(), key.data(), nullptr, nullptr);
    if (ok != 1) std::abort();
  }
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx); }
  EVP_CIPHER_CTX* ctx;
};

void nonce_for(std::uint64_t n, std::uint8_t* nonce) {
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
}

void raw_seal(RawGcm& g, std::uint64_t n, const Bytes& payload, Bytes& out) {
  std::uint8_t nonce[12] = {};
  nonce_for(n, nonce);
  int len = 0;
  out.resize(payload.size() + 16);
  if (EVP_EncryptInit_ex2(g.ctx, nullptr, nullptr, nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(g.ctx, out.data(), &len, payload.data(),
                        static_cast<int>(payload.size())) != 1 ||
      EVP_EncryptFinal_ex(g.ctx, out.data() + payload.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(g.ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + payload.size()) != 1) {
    std::abort();
  }
}

void BM_RawSeal(benchmark::State& state) {
  RawGcm g(false);
  Bytes payload = payload_of(static_cast<std::size_t>(state.range(0)));
  Bytes out;
  std::uint64_t n = 0;
  for (auto _ : state) {
    raw_seal(g, n++, payload, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawOpen(benchmark::State& state) {
  RawGcm seal(false), open(true);
  Bytes payload = payload_of(static_cast<std::size_t>(state.range(0)));
  Bytes sealed, out(payload.size());
  raw_seal(seal, 0, payload, sealed);
  std::uint8_t nonce[12] = {};
  nonce_for(0, nonce);
  std::size_t n = payload.size();
  for (auto _ : state) {
    int len = 0;
    if (EVP_DecryptInit_ex2(open.ctx, nullptr, nullptr, nonce, nullptr) != 1 ||
        EVP_DecryptUpdate(open.ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(open.ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + n) != 1 ||
        EVP_DecryptFinal_ex(open.ctx, out.data() + n, &len) != 1) {
      std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Keeps each run's time per frame so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio to the raw AES-128-GCM floor (1.00 = same speed):\n");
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
  long frames = 1'000'000;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--frames=")) {
      frames = std::atol(argv[i] + 9);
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
    benchmark::RegisterBenchmark(name, fn)->Arg(1200)->Arg(160)->Iterations(frames);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.verdict();
}
