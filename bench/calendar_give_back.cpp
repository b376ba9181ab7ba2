// The give-back of a calendar file's road while another thread allocates.
// The road fills the heap as the app's does (the file read into its
// payload, the payload's JSON text, the engine's arguments written from
// it), then its large blocks die and their pages go back to the system,
// while a second thread allocates and frees blocks of 64 B to 64 KiB
// nonstop, as a call's threads do (packets, frames, JSON). Measured: the
// longest the second thread waited on one allocation or free during the
// give-back, and what of the road's memory stayed resident.
//
// Roads, alternating in each round, under the app's process settings:
//   ours         each large block gives its pages back as it dies
//   malloc_trim  the blocks are freed, then malloc_trim(0): the old road
//   none         the blocks are freed, nothing given back
// The floor is the same roads with default arenas, in a child process (the
// arena count is set once per process), where the second thread has an
// arena of its own. Target: ours holds the other thread no more than 2 ms,
// and keeps no more of the road than malloc_trim does.
//
//   calendar_give_back [MiB] [rounds]   (default 30 MiB, 8 rounds)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <malloc.h>

#include "app/shell/launch_links.hpp"
#include "base/json/value.hpp"
#include "base/process_settings.hpp"
#include "bench/calendar_file.hpp"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kRoads[] = {"ours", "malloc_trim", "none"};

long anonymous_kib() {
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Anonymous:")) return std::stol(line.substr(10));
  return 0;
}

// Allocates and frees nonstop; while a window is open, notes the longest
// allocation-and-free it waited on.
class OtherThread {
 public:
  OtherThread() {
    std::mt19937 random(7);
    // 64 B to 64 KiB, evenly over the powers of two between.
    std::uniform_real_distribution<double> exponent(6, 16);
    for (auto& size : sizes_) size = std::size_t(std::exp2(exponent(random)));
    thread_ = std::thread([this] { run(); });
  }
  ~OtherThread() {
    stop_ = true;
    thread_.join();
  }
  void open() {
    longest_ns_ = 0;
    ops_ = 0;
    recording_ = true;
  }
  // The longest wait of what began in the window, in ms, and how many
  // began there. One held up by the give-back ends after it: it is waited
  // for.
  std::pair<double, long> close() {
    recording_ = false;
    const long done = done_.load();
    while (done_.load() < done + 2) std::this_thread::yield();
    return {double(longest_ns_.load()) / 1e6, ops_.load()};
  }

 private:
  void run() {
    std::vector<void*> ring(256, nullptr);
    std::size_t i = 0;
    while (!stop_) {
      const std::size_t size = sizes_[i % std::size(sizes_)];
      void*& slot = ring[i % ring.size()];
      ++i;
      const bool recording = recording_.load(std::memory_order_relaxed);
      const auto t0 = Clock::now();
      std::free(slot);
      slot = std::malloc(size);
      static_cast<volatile char*>(slot)[0] = 1;
      static_cast<volatile char*>(slot)[size - 1] = 1;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
      if (recording) {
        ops_.fetch_add(1, std::memory_order_relaxed);
        if (ns.count() > longest_ns_.load(std::memory_order_relaxed))
          longest_ns_.store(ns.count(), std::memory_order_relaxed);
      }
      done_.fetch_add(1, std::memory_order_release);
    }
    for (void* p : ring) std::free(p);
  }
  std::size_t sizes_[4096];
  std::atomic<bool> stop_{false};
  std::atomic<bool> recording_{false};
  std::atomic<long long> longest_ns_{0};
  std::atomic<long> ops_{0};
  std::atomic<long> done_{0};
  std::thread thread_;
};

// The road's large blocks, as the app makes them: the payload read from the
// file, its JSON text, and the engine's arguments written from that.
template <class Text>
struct Road {
  json::Value payload;
  Text text;
  Text arguments;
};

template <class Text>
Road<Text> fill(const fs::path& file) {
  Road<Text> road;
  road.payload = shell::read_ics_payload(file.string());
  road.text = Text(json::to_text(road.payload));
  road.arguments = Text(road.text.size() + 48, '\0');
  std::memcpy(road.arguments.data() + 24, road.text.data(), road.text.size());
  return road;
}

struct Figures {
  double held_ms = 0;       // the other thread's longest wait
  double give_back_ms = 0;  // the give-back's own time
  double kept_mib = 0;      // of the road, still resident after it
  long ops = 0;             // the other thread's, begun during the give-back
};

Figures run_road(std::string_view road, const fs::path& file, OtherThread& other) {
  // Each road starts from a heap without what an earlier one left.
  ::malloc_trim(0);
  const long before = anonymous_kib();
  Figures out;
  const auto finish = [&](Clock::time_point from) {
    out.give_back_ms = std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    std::tie(out.held_ms, out.ops) = other.close();
    out.kept_mib = double(anonymous_kib() - before) / 1024;
  };
  if (road == "ours") {
    auto filled = fill<LargeText>(file);
    other.open();
    const auto from = Clock::now();
    free_giving_back(filled.payload);
    { auto dying = std::move(filled); }
    finish(from);
  } else {
    auto filled = fill<std::string>(file);
    other.open();
    const auto from = Clock::now();
    { auto dying = std::move(filled); }
    if (road == "malloc_trim") ::malloc_trim(0);
    finish(from);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

double longest(const std::vector<double>& v) {
  return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

struct Summary {
  double held_median = NAN, held_longest = NAN, give_back_ms = NAN, kept_mib = NAN;
};

// Every road, `rounds` times, in an order that turns each round.
std::map<std::string, Summary> measure(const fs::path& file, int rounds, bool print) {
  OtherThread other;
  // The first road's blocks are mapped on their own; freed, they raise the
  // mmap threshold, and every later road's come from the heap.
  for (int i = 0; i < 2; ++i) run_road("none", file, other);
  std::map<std::string, std::vector<Figures>> all;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < std::size(kRoads); ++k) {
      const char* road = kRoads[(k + std::size_t(round)) % std::size(kRoads)];
      all[road].push_back(run_road(road, file, other));
      if (!print) continue;
      const Figures& f = all[road].back();
      std::printf(
          "round %d %-11s held %6.2f ms in %5ld of its ops, give-back %6.2f ms, kept %6.1f MiB\n",
          round + 1, road, f.held_ms, f.ops, f.give_back_ms, f.kept_mib);
      std::fflush(stdout);
    }
  }
  std::map<std::string, Summary> out;
  for (auto& [road, figures] : all) {
    std::vector<double> held, took, kept;
    for (const Figures& f : figures) {
      held.push_back(f.held_ms);
      took.push_back(f.give_back_ms);
      kept.push_back(f.kept_mib);
    }
    out[road] = {median(held), longest(held), median(took), median(kept)};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The floor's child: default arenas, the same roads, figures on stdout.
  const bool floor_child = argc > 3 && std::strcmp(argv[3], "--default-arenas") == 0;
  apply_process_settings({.one_arena = !floor_child});
  const int mib = argc > 1 ? std::clamp(std::atoi(argv[1]), 2, 31) : 30;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const fs::path file =
      fs::temp_directory_path() / ("calendar_give_back-" + std::to_string(::getpid()) + ".ics");
  bench::write_calendar(file, mib);
  if (floor_child) {
    for (const auto& [road, s] : measure(file, rounds, false))
      std::printf("%s %f %f %f %f\n", road.c_str(), s.held_median, s.held_longest, s.give_back_ms,
                  s.kept_mib);
    fs::remove(file);
    return 0;
  }
  std::printf("calendar_give_back: a %d MiB calendar file's road (%.1f MiB on disk), %d rounds\n",
              mib, double(fs::file_size(file)) / (1 << 20), rounds);
  std::printf("one arena (the app's process settings):\n");
  std::fflush(stdout);
  const auto ours = measure(file, rounds, true);
  fs::remove(file);

  std::map<std::string, Summary> floor;
  const std::string child = fs::read_symlink("/proc/self/exe").string() + " " +
                            std::to_string(mib) + " " + std::to_string(rounds) +
                            " --default-arenas";
  if (FILE* in = ::popen(child.c_str(), "r")) {
    char road[32];
    Summary s;
    while (std::fscanf(in, "%31s %lf %lf %lf %lf", road, &s.held_median, &s.held_longest,
                       &s.give_back_ms, &s.kept_mib) == 5)
      floor[road] = s;
    if (::pclose(in) != 0) floor.clear();
  }
  if (floor.empty()) {
    std::fprintf(stderr, "calendar_give_back: the default-arenas floor did not run\n");
    return 2;
  }

  std::printf(
      "\nthe other thread held during the give-back (median of rounds / longest), the "
      "give-back's own time, the road's memory kept:\n");
  for (const char* road : kRoads) {
    for (const auto& [arenas, figures] : {std::pair{"one arena", &ours}, {"default", &floor}}) {
      const Summary& s = figures->at(road);
      std::printf("  %-11s %-9s held %6.2f / %6.2f ms, give-back %6.2f ms, kept %6.1f MiB\n", road,
                  arenas, s.held_median, s.held_longest, s.give_back_ms, s.kept_mib);
    }
  }
  const Summary& mine = ours.at("ours");
  const Summary& trim = ours.at("malloc_trim");
  const bool held_ok = mine.held_longest <= 2.0;
  const bool kept_ok = mine.kept_mib <= trim.kept_mib + 2;
  std::printf(
      "ours, one arena: held at most %.2f ms (target <= 2.00; malloc_trim %.2f, floor %.2f), "
      "kept %.1f MiB (malloc_trim %.1f)\n",
      mine.held_longest, trim.held_longest, floor.at("ours").held_longest, mine.kept_mib,
      trim.kept_mib);
  std::printf("%s\n", held_ok && kept_ok ? "all targets met" : "a target was missed");
  return held_ok && kept_ok ? 0 : 1;
}
