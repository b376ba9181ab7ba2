// Records and generated text shared by the JSON decode and encode benchmarks:
// one message record declared for our kit and for nlohmann, and a
// deterministic ~N MB JSON array of them.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace bench_json {

enum class MessageKind { Text, Image, File, Call, System };

struct Author {
  std::string aid;
  std::optional<std::string> alias;
  friend bool operator==(const Author&, const Author&) = default;
};

struct Attachment {
  std::string said;
  std::uint64_t size = 0;
  std::string mime;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct Message {
  std::string said;
  std::string channel;
  Author author;
  MessageKind kind = MessageKind::Text;
  std::string title;
  std::string body;
  std::uint64_t seq = 0;
  std::uint64_t created_at = 0;
  std::int64_t edit_delta_ms = 0;
  std::uint32_t reactions = 0;
  double score = 0;
  bool pinned = false;
  bool edited = false;
  std::optional<std::string> reply_to;
  std::vector<std::string> tags;
  std::vector<Attachment> attachments;
  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace bench_json

template <>
inline constexpr auto tavrin::json::words_of<bench_json::MessageKind> =
    tavrin::json::words<bench_json::MessageKind>({{bench_json::MessageKind::Text, "text"},
                                                  {bench_json::MessageKind::Image, "image"},
                                                  {bench_json::MessageKind::File, "file"},
                                                  {bench_json::MessageKind::Call, "call"},
                                                  {bench_json::MessageKind::System, "system"}});

template <>
inline constexpr auto tavrin::json::record_of<bench_json::Author> = tavrin::json::record(
    "Author", tavrin::json::member("aid", &bench_json::Author::aid),
    tavrin::json::member("alias", &bench_json::Author::alias, tavrin::json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<bench_json::Attachment> =
    tavrin::json::record("Attachment", tavrin::json::member("said", &bench_json::Attachment::said),
                         tavrin::json::member("size", &bench_json::Attachment::size),
                         tavrin::json::member("mime", &bench_json::Attachment::mime));

template <>
inline constexpr auto tavrin::json::record_of<bench_json::Message> = tavrin::json::record(
    "Message", tavrin::json::member("said", &bench_json::Message::said),
    tavrin::json::member("channel", &bench_json::Message::channel),
    tavrin::json::member("author", &bench_json::Message::author),
    tavrin::json::member("kind", &bench_json::Message::kind),
    tavrin::json::member("title", &bench_json::Message::title),
    tavrin::json::member("body", &bench_json::Message::body),
    tavrin::json::member("seq", &bench_json::Message::seq),
    tavrin::json::member("created_at", &bench_json::Message::created_at),
    tavrin::json::member("edit_delta_ms", &bench_json::Message::edit_delta_ms),
    tavrin::json::member("reactions", &bench_json::Message::reactions),
    tavrin::json::member("score", &bench_json::Message::score),
    tavrin::json::member("pinned", &bench_json::Message::pinned, tavrin::json::defaulted),
    tavrin::json::member("edited", &bench_json::Message::edited, tavrin::json::defaulted),
    tavrin::json::member("reply_to", &bench_json::Message::reply_to),
    tavrin::json::member("tags", &bench_json::Message::tags, tavrin::json::defaulted),
    tavrin::json::member("attachments", &bench_json::Message::attachments,
                         tavrin::json::defaulted));

// nlohmann: the macros where they fit, by hand where a member may be absent.
namespace bench_json {

NLOHMANN_JSON_SERIALIZE_ENUM(MessageKind, {{MessageKind::Text, "text"},
                                           {MessageKind::Image, "image"},
                                           {MessageKind::File, "file"},
                                           {MessageKind::Call, "call"},
                                           {MessageKind::System, "system"}})

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Attachment, said, size, mime)

inline void to_json(nlohmann::json& j, const Author& a) {
  j = nlohmann::json{{"aid", a.aid}};
  if (a.alias) j["alias"] = *a.alias;
}

inline void from_json(const nlohmann::json& j, Author& a) {
  j.at("aid").get_to(a.aid);
  auto it = j.find("alias");
  if (it != j.end() && !it->is_null())
    a.alias = it->get<std::string>();
  else
    a.alias.reset();
}

inline void to_json(nlohmann::json& j, const Message& m) {
  j = nlohmann::json{{"said", m.said},
                     {"channel", m.channel},
                     {"author", m.author},
                     {"kind", m.kind},
                     {"title", m.title},
                     {"body", m.body},
                     {"seq", m.seq},
                     {"created_at", m.created_at},
                     {"edit_delta_ms", m.edit_delta_ms},
                     {"reactions", m.reactions},
                     {"score", m.score},
                     {"pinned", m.pinned},
                     {"edited", m.edited},
                     {"reply_to", m.reply_to ? nlohmann::json(*m.reply_to) : nlohmann::json()},
                     {"tags", m.tags},
                     {"attachments", m.attachments}};
}

inline void from_json(const nlohmann::json& j, Message& m) {
  j.at("said").get_to(m.said);
  j.at("channel").get_to(m.channel);
  j.at("author").get_to(m.author);
  j.at("kind").get_to(m.kind);
  j.at("title").get_to(m.title);
  j.at("body").get_to(m.body);
  j.at("seq").get_to(m.seq);
  j.at("created_at").get_to(m.created_at);
  j.at("edit_delta_ms").get_to(m.edit_delta_ms);
  j.at("reactions").get_to(m.reactions);
  j.at("score").get_to(m.score);
  m.pinned = j.value("pinned", false);
  m.edited = j.value("edited", false);
  auto it = j.find("reply_to");
  if (it != j.end() && !it->is_null())
    m.reply_to = it->get<std::string>();
  else
    m.reply_to.reset();
  if (auto t = j.find("tags"); t != j.end()) t->get_to(m.tags);
  if (auto a = j.find("attachments"); a != j.end()) a->get_to(m.attachments);
}

// ---------------------------------------------------------------------------
// Generated input. The generator draws only raw 64-bit words from a fixed
// seed (distributions are not portable), so the text is the same everywhere.

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t next() { return rng_(); }
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
  // A self-addressing identifier: "E" and 43 base64url digits.
  std::string said() {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string s = "E";
    for (int i = 0; i < 43; ++i) s += kDigits[below(64)];
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

inline constexpr const char* kWords[] = {
    "the",    "meeting", "moved",   "to",     "Thursday", "please", "review", "draft",
    "budget", "café",    "naïve",   "résumé", "straße",   "über",   "日程",   "確認",
    "привет", "встреча", "ok",      "done",   "thanks",   "🙂",   "👍",      "link",
    "notes",  "agenda",  "déjà vu", "piñata", "Zürich",   "Kraków", "file",   "shared"};
inline constexpr const char* kAliases[] = {"Ana",   "Zoë",    "Jürgen", "Ærin",  "Łukasz",
                                           "Søren", "Марина", "李雷",   "Ngozi", "Ólafur"};
inline constexpr const char* kTitles[] = {"General",      "Design review",   "Café crew",
                                          "Équipe Paris", "Ops \"on call\"", "Привет"};
inline constexpr const char* kTags[] = {"urgent", "todo", "fyi",     "design",
                                        "ops",    "élan", "release", "q3"};
inline constexpr const char* kMimes[] = {"image/png", "image/jpeg", "application/pdf", "text/plain",
                                         "video/mp4"};
inline constexpr const char* kKinds[] = {"text", "text", "text", "image", "file", "call", "system"};

// A sentence of 3 to 24 words; now and then a quoted word or a line break.
inline std::string sentence(Gen& g) {
  std::string s;
  std::uint64_t n = 3 + g.below(22);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i) s += g.chance(4) ? "\n" : " ";
    if (g.chance(3)) {
      s += '"';
      s += g.pick(kWords);
      s += '"';
    } else {
      s += g.pick(kWords);
    }
  }
  return s;
}

inline double score(Gen& g) {
  double x = static_cast<double>(g.next() >> 11) / 9007199254740992.0 * 100.0;
  return g.chance(50) ? std::round(x * 1000) / 1000 : x;
}

// A compact JSON array of generated messages, at least `min_bytes` long.
// Each message also carries one member the record does not declare.
inline std::string generate_messages(std::size_t min_bytes) {
  Gen g(0x7A5F'2024'0001ULL);
  std::vector<std::string> authors, channels;
  for (int i = 0; i < 200; ++i) authors.push_back(g.said());
  for (int i = 0; i < 20; ++i) channels.push_back(g.said());

  tavrin::json::Writer w;
  w.begin_array();
  std::uint64_t seq = 1'000'000'000'000ULL;
  while (w.buffer().size() < min_bytes) {
    w.begin_object();
    w.key("said");
    w.string(g.said());
    w.key("channel");
    w.string(channels[g.below(channels.size())]);
    w.key("author");
    w.begin_object();
    w.key("aid");
    w.string(authors[g.below(authors.size())]);
    if (g.chance(70)) {
      w.key("alias");
      w.string(g.pick(kAliases));
    }
    w.end_object();
    w.key("kind");
    w.string(g.pick(kKinds));
    w.key("x_trace");
    if (g.chance(60)) {
      w.begin_object();
      w.key("hop");
      w.u64(g.below(8));
      w.key("via");
      w.begin_array();
      for (std::uint64_t i = 0, n = 1 + g.below(3); i < n; ++i) w.string(g.said().substr(0, 12));
      w.end_array();
      w.key("ok");
      w.boolean(g.chance(90));
      w.end_object();
    } else {
      w.string(g.said());
    }
    w.key("title");
    w.string(g.pick(kTitles));
    w.key("body");
    w.string(sentence(g));
    seq += 1 + g.below(5);
    w.key("seq");
    w.u64(seq);
    w.key("created_at");
    w.u64(1'700'000'000'000ULL + g.below(40'000'000'000ULL));
    w.key("edit_delta_ms");
    w.i64(static_cast<std::int64_t>(g.below(10'000'001)) - 5'000'000);
    w.key("reactions");
    w.u64(g.chance(70) ? 0 : g.below(400));
    w.key("score");
    w.f64(score(g));
    w.key("pinned");
    w.boolean(g.chance(5));
    w.key("edited");
    w.boolean(g.chance(15));
    switch (g.below(3)) {
      case 0:
        w.key("reply_to");
        w.string(g.said());
        break;
      case 1:
        w.key("reply_to");
        w.null();
        break;
      default:
        break;  // absent
    }
    w.key("tags");
    w.begin_array();
    for (std::uint64_t i = 0, n = g.below(5); i < n; ++i) w.string(g.pick(kTags));
    w.end_array();
    w.key("attachments");
    w.begin_array();
    for (std::uint64_t i = 0, n = g.below(4); i < n; ++i) {
      w.begin_object();
      w.key("said");
      w.string(g.said());
      w.key("size");
      w.u64(100 + g.below(50'000'000));
      w.key("mime");
      w.string(g.pick(kMimes));
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// Input size from "--mb=N" (default 5), removed from argv before the
// benchmark library sees the arguments.
inline std::size_t take_size_arg(int& argc, char** argv) {
  std::size_t bytes = 5u << 20;
  int out = 0;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--mb=")) {
      bytes = static_cast<std::size_t>(std::atof(argv[i] + 5) * (1 << 20));
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  return bytes;
}

// Console output as usual, plus bytes per second kept by benchmark name
// (the median when repetitions are asked for).
class RateReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so captured output stays plain.
  RateReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      auto c = r.counters.find("bytes_per_second");
      if (c == r.counters.end()) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const std::string& name = r.run_name.function_name;
      if (median || !medians_.count(name)) rate_[name] = c->second.value;
      if (median) medians_[name] = true;
    }
  }
  // MB/s (2^20 bytes), or 0 when the benchmark did not run.
  double mbps(const std::string& name) const {
    auto it = rate_.find(name);
    return it == rate_.end() ? 0 : it->second / (1 << 20);
  }

 private:
  std::map<std::string, double> rate_;
  std::map<std::string, bool> medians_;
};

using BenchFn = void (*)(benchmark::State&);
struct BenchCase {
  const char* name;
  BenchFn fn;
};

// Registers the cases, runs them with the command line's options and prints
// each case's MB/s under `heading`. Empty when the command line was not understood.
inline std::optional<RateReporter> run_cases(int& argc, char** argv,
                                             const std::vector<BenchCase>& cases,
                                             const char* heading) {
  for (const BenchCase& c : cases)
    benchmark::RegisterBenchmark(c.name, c.fn)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return std::nullopt;
  std::optional<RateReporter> reporter(std::in_place);
  benchmark::RunSpecifiedBenchmarks(&*reporter);
  benchmark::Shutdown();
  std::printf("\n%s\n", heading);
  for (const BenchCase& c : cases) std::printf("  %-28s %8.1f\n", c.name, reporter->mbps(c.name));
  return reporter;
}

// target: shown next to the ratio when there is one.
inline void print_ratio(const char* label, double num, double den, const char* target = nullptr) {
  if (num <= 0 || den <= 0) {
    std::printf("  %-46s n/a (filtered out)\n", label);
    return;
  }
  if (target)
    std::printf("  %-46s %6.2f   (target %s)\n", label, num / den, target);
  else
    std::printf("  %-46s %6.2f\n", label, num / den);
}

}  // namespace bench_json
