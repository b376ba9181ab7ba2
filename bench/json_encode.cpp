// JSON encoding of the generated messages (~5 MB as text). The headline is
// like for like: a document already built (our json::Value, nlohmann's json)
// written as text. Beside it, ours straight from the records against
// nlohmann converting the records to its document and writing that. Bytes
// processed are our record text's length on every road, so MB/s compares
// times directly.
//
//   json_encode [--mb=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/process_settings.hpp"
#include "bench/json_records.hpp"

namespace {

namespace json = tavrin::json;
using bench_json::Message;

struct Input {
  std::vector<Message> records;
  json::Value value;
  nlohmann::json doc;
  std::size_t bytes = 0;
};

Input* input = nullptr;

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input->bytes));
}

void BM_OursRecordsToText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::write_text(input->records));
  set_bytes(state);
}

void BM_OursValueToText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::to_text(input->value));
  set_bytes(state);
}

void BM_NlohmannDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(input->doc.dump());
  set_bytes(state);
}

void BM_NlohmannConvertDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json(input->records).dump());
  set_bytes(state);
}

}  // namespace

int main(int argc, char** argv) {
  // What the app runs under: every road it measures runs there too.
  tavrin::apply_process_settings();
  std::size_t bytes = bench_json::take_size_arg(argc, argv);
  Input in;
  {
    auto r = json::read_text<std::vector<Message>>(bench_json::generate_messages(bytes));
    if (!r) {
      std::fprintf(stderr, "generated text does not decode: %s\n", r.error().text().c_str());
      return 1;
    }
    in.records = std::move(*r);
  }
  in.value = json::to_value(in.records);
  in.doc = nlohmann::json(in.records);
  input = &in;

  // Untimed check: every road's text reads back to the same records.
  std::string ours = json::write_text(in.records);
  in.bytes = ours.size();
  auto check = [&](const char* road, const std::string& text) {
    auto back = json::read_text<std::vector<Message>>(text);
    if (back && *back == in.records) return true;
    std::fprintf(stderr, "%s: text does not read back to the records\n", road);
    return false;
  };
  std::string nl = in.doc.dump();
  bool ok = check("ours records", ours) & check("ours value", json::to_text(in.value)) &
            check("nlohmann", nl);
  if (!ok) return 1;
  std::printf("records: %zu; text: ours %zu bytes, nlohmann %zu bytes\n", in.records.size(),
              ours.size(), nl.size());

  auto reporter = bench_json::run_cases(argc, argv,
                                        {{"ours/value_to_text", BM_OursValueToText},
                                         {"nlohmann/dump", BM_NlohmannDump},
                                         {"ours/records_to_text", BM_OursRecordsToText},
                                         {"nlohmann/convert_dump", BM_NlohmannConvertDump}},
                                        "MB/s (2^20 bytes of our record text per second):");
  if (!reporter) return 1;
  // The headline compares like with like: a document already in memory
  // written as text on both sides.
  std::printf("headline, value -> text:\n");
  bench_json::print_ratio("ours value->text / nlohmann dump", reporter->mbps("ours/value_to_text"),
                          reporter->mbps("nlohmann/dump"));
  std::printf("records -> text (nlohmann builds its document first):\n");
  double records = reporter->mbps("ours/records_to_text");
  bench_json::print_ratio("ours records->text / nlohmann convert+dump", records,
                          reporter->mbps("nlohmann/convert_dump"));
  return 0;
}
