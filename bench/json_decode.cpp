// JSON decoding of one generated message array (~5 MB) on several roads:
// ours into records and into a value, nlohmann, simdjson DOM and On-Demand
// (both through simdjson's key lookups).
// Every road is checked once, before timing, to yield the same records.
//
//   json_decode [--mb=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/process_settings.hpp"
#include "bench/json_records.hpp"

namespace {

namespace json = tavrin::json;
using bench_json::Attachment;
using bench_json::Author;
using bench_json::Message;
using bench_json::MessageKind;

// ---------------------------------------------------------------------------
// simdjson extraction through its fast key API, as its documentation advises
// for known records: each member looked up by key in the order the text
// gives them, the lookup skipping members the record does not declare.

MessageKind kind_of(std::string_view w) {
  if (w == "text") return MessageKind::Text;
  if (w == "image") return MessageKind::Image;
  if (w == "file") return MessageKind::File;
  if (w == "call") return MessageKind::Call;
  if (w == "system") return MessageKind::System;
  throw std::runtime_error("unknown kind");
}

std::uint32_t to_u32(std::uint64_t v) {
  if (v > UINT32_MAX) throw std::runtime_error("u32 out of range");
  return static_cast<std::uint32_t>(v);
}

namespace dom {

using simdjson::dom::element;
using simdjson::dom::object;

// A member that may be missing or null.
std::optional<std::string> optional_text(object o, std::string_view key) {
  element v;
  if (o[key].get(v) != simdjson::SUCCESS || v.is_null()) return std::nullopt;
  return std::string(std::string_view(v));
}

bool flag(object o, std::string_view key) {
  element v;
  return o[key].get(v) == simdjson::SUCCESS && bool(v);
}

Author author(object o) {
  return Author{std::string(std::string_view(o["aid"])), optional_text(o, "alias")};
}

Attachment attachment(object o) {
  return Attachment{std::string(std::string_view(o["said"])), std::uint64_t(o["size"]),
                    std::string(std::string_view(o["mime"]))};
}

Message message(object o) {
  Message m;
  m.said = std::string_view(o["said"]);
  m.channel = std::string_view(o["channel"]);
  m.author = author(o["author"]);
  m.kind = kind_of(std::string_view(o["kind"]));
  m.title = std::string_view(o["title"]);
  m.body = std::string_view(o["body"]);
  m.seq = std::uint64_t(o["seq"]);
  m.created_at = std::uint64_t(o["created_at"]);
  m.edit_delta_ms = std::int64_t(o["edit_delta_ms"]);
  m.reactions = to_u32(std::uint64_t(o["reactions"]));
  m.score = double(o["score"]);
  m.pinned = flag(o, "pinned");
  m.edited = flag(o, "edited");
  m.reply_to = optional_text(o, "reply_to");
  simdjson::dom::array items;
  if (o["tags"].get(items) == simdjson::SUCCESS)
    for (element t : items) m.tags.emplace_back(std::string_view(t));
  if (o["attachments"].get(items) == simdjson::SUCCESS)
    for (element a : items) m.attachments.push_back(attachment(a));
  return m;
}

std::vector<Message> messages(simdjson::dom::parser& parser, const simdjson::padded_string& text) {
  std::vector<Message> out;
  for (element e : parser.parse(text).get_array()) out.push_back(message(e));
  return out;
}

}  // namespace dom

namespace od {

using simdjson::ondemand::array;
using simdjson::ondemand::object;
using simdjson::ondemand::value;

std::string text(value v) {
  return std::string(std::string_view(v));
}

// A member that may be missing or null.
std::optional<std::string> optional_text(object& o, std::string_view key) {
  value v;
  if (o[key].get(v) != simdjson::SUCCESS || v.is_null()) return std::nullopt;
  return text(v);
}

bool flag(object& o, std::string_view key) {
  value v;
  return o[key].get(v) == simdjson::SUCCESS && v.get_bool();
}

Author author(object o) {
  Author a;
  a.aid = text(o["aid"]);
  a.alias = optional_text(o, "alias");
  return a;
}

Attachment attachment(object o) {
  Attachment a;
  a.said = text(o["said"]);
  a.size = o["size"].get_uint64();
  a.mime = text(o["mime"]);
  return a;
}

Message message(object o) {
  Message m;
  m.said = text(o["said"]);
  m.channel = text(o["channel"]);
  m.author = author(o["author"].get_object());
  m.kind = kind_of(std::string_view(o["kind"]));
  m.title = text(o["title"]);
  m.body = text(o["body"]);
  m.seq = o["seq"].get_uint64();
  m.created_at = o["created_at"].get_uint64();
  m.edit_delta_ms = o["edit_delta_ms"].get_int64();
  m.reactions = to_u32(o["reactions"].get_uint64());
  m.score = o["score"].get_double();
  m.pinned = flag(o, "pinned");
  m.edited = flag(o, "edited");
  m.reply_to = optional_text(o, "reply_to");
  array items;
  if (o["tags"].get_array().get(items) == simdjson::SUCCESS)
    for (auto t : items) m.tags.push_back(text(t.value()));
  if (o["attachments"].get_array().get(items) == simdjson::SUCCESS)
    for (auto a : items) m.attachments.push_back(attachment(a.get_object()));
  return m;
}

std::vector<Message> messages(simdjson::ondemand::parser& parser,
                              const simdjson::padded_string& text) {
  std::vector<Message> out;
  auto doc = parser.iterate(text);
  for (auto e : doc.get_array()) out.push_back(message(e.get_object()));
  return out;
}

}  // namespace od

// ---------------------------------------------------------------------------
// Roads

struct Input {
  std::string text;
  simdjson::padded_string padded;
  std::vector<Message> expected;
};

Input* input = nullptr;

std::vector<Message> ours_records(std::string_view text) {
  auto r = json::read_text<std::vector<Message>>(text);
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

json::Value ours_value(std::string_view text) {
  auto r = json::parse(text);
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

std::vector<Message> nlohmann_records(std::string_view text) {
  return nlohmann::json::parse(text).get<std::vector<Message>>();
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input->text.size()));
}

void BM_OursTextToRecords(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ours_records(input->text));
  set_bytes(state);
}

void BM_OursTextToValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ours_value(input->text));
  set_bytes(state);
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(input->text));
  set_bytes(state);
}

void BM_NlohmannParseExtract(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann_records(input->text));
  set_bytes(state);
}

// The parsers live across iterations, as simdjson recommends: their buffers
// are sized once for the document.
void BM_SimdjsonDomExtract(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) benchmark::DoNotOptimize(dom::messages(parser, input->padded));
  set_bytes(state);
}

void BM_SimdjsonOnDemandExtract(benchmark::State& state) {
  simdjson::ondemand::parser parser;
  for (auto _ : state) benchmark::DoNotOptimize(od::messages(parser, input->padded));
  set_bytes(state);
}

// Once per road, untimed: the decoded records equal the reference.
bool verify(const char* road, const std::function<std::vector<Message>()>& decode) {
  std::vector<Message> got;
  try {
    got = decode();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: failed: %s\n", road, e.what());
    return false;
  }
  if (got.size() != input->expected.size()) {
    std::fprintf(stderr, "%s: %zu records, expected %zu\n", road, got.size(),
                 input->expected.size());
    return false;
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!(got[i] == input->expected[i])) {
      std::fprintf(stderr, "%s: record %zu differs\n", road, i);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // What the app runs under: every road it measures runs there too.
  tavrin::apply_process_settings();
  std::size_t bytes = bench_json::take_size_arg(argc, argv);
  Input in;
  in.text = bench_json::generate_messages(bytes);
  in.padded = simdjson::padded_string(in.text);
  input = &in;

  // The reference comes from our reader; every other road must agree with it.
  in.expected = ours_records(in.text);
  bool ok = true;
  {
    json::Value v = ours_value(in.text);
    const json::Array* a = v.if_array();
    if (!a || a->size() != in.expected.size()) {
      std::fprintf(stderr, "ours value: element count differs\n");
      ok = false;
    }
    auto from_value = json::read_value<std::vector<Message>>(v);
    if (!from_value || *from_value != in.expected) {
      std::fprintf(stderr, "ours value: records differ\n");
      ok = false;
    }
  }
  ok &= verify("nlohmann", [] { return nlohmann_records(input->text); });
  ok &= verify("simdjson dom", [] {
    simdjson::dom::parser p;
    return dom::messages(p, input->padded);
  });
  ok &= verify("simdjson on-demand", [] {
    simdjson::ondemand::parser p;
    return od::messages(p, input->padded);
  });
  if (!ok) return 1;
  std::printf("input: %zu bytes, %zu records\n", in.text.size(), in.expected.size());

  auto reporter = bench_json::run_cases(argc, argv,
                                        {{"ours/text_to_records", BM_OursTextToRecords},
                                         {"ours/text_to_value", BM_OursTextToValue},
                                         {"nlohmann/parse", BM_NlohmannParse},
                                         {"nlohmann/parse_extract", BM_NlohmannParseExtract},
                                         {"simdjson/dom_extract", BM_SimdjsonDomExtract},
                                         {"simdjson/ondemand_extract", BM_SimdjsonOnDemandExtract}},
                                        "MB/s (2^20 bytes of input per second):");
  if (!reporter) return 1;
  std::printf("ratios:\n");
  double ours = reporter->mbps("ours/text_to_records");
  bench_json::print_ratio("ours text->records / nlohmann parse+extract", ours,
                          reporter->mbps("nlohmann/parse_extract"), ">= 2.0");
  bench_json::print_ratio("simdjson on-demand / ours text->records",
                          reporter->mbps("simdjson/ondemand_extract"), ours, "<= 1.5");
  return 0;
}
