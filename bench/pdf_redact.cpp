// The masking pass over a generated 200-page text PDF with one block per
// page, against the floor: qpdf loading the file and writing it with every
// stream inflated and deflated again. The document's only streams are its
// pages' contents, so that is the stream work the pass does on every page
// with a block. qpdf rewriting the file unchanged, which never touches a
// content stream, is printed for reference.
// Its peak memory on a page that shows one 20 MB string, every glyph under
// the block, on a small file of nested forms and on scanned pages (the
// tests' CCITT Group 4 and CMYK JPEG pages, a block over their stripes),
// against the peak of `qpdf --qdf` (which unpacks every stream) on the same
// file: each runs in a process of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/process_settings.hpp"
#include "pdf/redact.hpp"

namespace {

constexpr int kPages = 200;
constexpr int kLines = 45;

std::string to_string(const std::shared_ptr<Buffer>& b) {
  return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// Pages of 45 lines of text in one simple font with widths, compressed.
std::string make_document() {
  QPDF pdf;
  pdf.emptyPDF();
  std::string widths = "[";
  for (int c = 32; c <= 126; ++c) widths += std::to_string(250 + (c * 37) % 500) + " ";
  widths += "]";
  QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding "
      "/FirstChar 32 /LastChar 126 /Widths " +
      widths + " >>"));
  QPDFObjectHandle resources = QPDFObjectHandle::parse("<< /Font << >> >>");
  resources.getKey("/Font").replaceKey("/F1", font);
  resources = pdf.makeIndirectObject(resources);
  QPDFPageDocumentHelper pages(pdf);
  for (int p = 0; p < kPages; ++p) {
    std::string content = "q 0.2 0.2 0.2 rg\nBT /F1 10 Tf 14 TL 56 760 Td\n";
    for (int line = 0; line < kLines; ++line) {
      content += "(Page " + std::to_string(p) + " line " + std::to_string(line) +
                 ": the quick brown fox jumps over the lazy dog, account 1234-5678) Tj T*\n";
      if (line % 9 == 4) content += "[(Kerned) -120 (words) 80 (here)] TJ T*\n";
    }
    content += "ET Q\n";
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    page.replaceKey("/Contents", pdf.newStream(content));
    page.replaceKey("/Resources", resources);
    pages.addPage(page, false);
  }
  QPDFWriter w(pdf);
  w.setOutputMemory();
  w.setCompressStreams(true);
  w.write();
  return to_string(w.getBufferSharedPointer());
}

const std::string& document() {
  static const std::string bytes = make_document();
  return bytes;
}

std::vector<tavrin::pdf::PrivacyBlockPayload> one_block_per_page() {
  std::vector<tavrin::pdf::PrivacyBlockPayload> blocks;
  for (int p = 0; p < kPages; ++p) {
    // Built in two steps: GCC 12 warns falsely about "b" + to_string here.
    std::string id = "b";
    id += std::to_string(p);
    blocks.push_back({std::move(id), static_cast<std::uint64_t>(p), 150, 500, 200, 30});
  }
  return blocks;
}

void BM_RedactPass(benchmark::State& state) {
  const std::string& input = document();
  const auto blocks = one_block_per_page();
  for (auto _ : state) {
    auto out = tavrin::pdf::redact_pdf_bytes(input, blocks);
    if (!out) {
      state.SkipWithError(out.error().chain_text().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_QpdfRewrite(benchmark::State& state) {
  const std::string& input = document();
  for (auto _ : state) {
    QPDF pdf;
    pdf.processMemoryFile("input", input.data(), input.size());
    QPDFWriter w(pdf);
    w.setOutputMemory();
    w.write();
    std::string out = to_string(w.getBufferSharedPointer());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// The floor: qpdf also inflating and deflating every stream, as the pass
// must for the content of every page with a block.
void BM_QpdfRecompress(benchmark::State& state) {
  const std::string& input = document();
  for (auto _ : state) {
    QPDF pdf;
    pdf.processMemoryFile("input", input.data(), input.size());
    QPDFWriter w(pdf);
    w.setOutputMemory();
    w.setDecodeLevel(qpdf_dl_generalized);
    w.setRecompressFlate(true);
    w.write();
    std::string out = to_string(w.getBufferSharedPointer());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// --- Peak memory on one large string ---

// Helvetica with every printable code 500 wide.
QPDFObjectHandle helvetica_500(QPDF& pdf) {
  std::string widths = "[";
  for (int c = 32; c <= 126; ++c) widths += "500 ";
  widths += "]";
  return pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 /Widths " +
      widths + " >>"));
}

constexpr std::size_t kLargeString = std::size_t{20} << 20;
// At this size the string's glyphs (500 wide) span x 100 to 519.
const tavrin::pdf::PrivacyBlockPayload kOverLargeString{"all", 0, 90, 690, 440, 20};

std::string large_string_document() {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFObjectHandle font = helvetica_500(pdf);
  QPDFObjectHandle resources = QPDFObjectHandle::parse("<< /Font << >> >>");
  resources.getKey("/Font").replaceKey("/F1", font);
  QPDFObjectHandle page =
      pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
  page.replaceKey("/Contents", pdf.newStream("BT /F1 0.00004 Tf 100 700 Td (" +
                                             std::string(kLargeString, 'A') + ") Tj ET\n"));
  page.replaceKey("/Resources", resources);
  QPDFPageDocumentHelper(pdf).addPage(page, false);
  QPDFWriter w(pdf);
  w.setOutputMemory();
  w.setCompressStreams(true);
  w.write();
  return to_string(w.getBufferSharedPointer());
}

// --- Peak memory on nested forms ---

// Forms four deep, each painting the next ten times over (10,000 leaves of
// one word), under a block over the left half of the page: a file of about
// 2.5 KB. Rewriting every painting of a covered form would multiply memory
// and output by ten at every level.
const tavrin::pdf::PrivacyBlockPayload kOverLeftHalf{"left", 0, 0, 0, 290, 792};

std::string nested_forms_document() {
  QPDF pdf;
  pdf.emptyPDF();
  auto painting = [](bool along_x, double step) {
    std::string out;
    for (int i = 0; i < 10; ++i) {
      char line[96];
      std::snprintf(line, sizeof line, "q 1 0 0 1 %g %g cm /X Do Q\n", along_x ? step * i : 0.0,
                    along_x ? 0.0 : step * i);
      out += line;
    }
    return out;
  };
  auto form = [&pdf](const std::string& content, const std::string& bbox) {
    QPDFObjectHandle f = pdf.newStream(content);
    f.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    f.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    f.getDict().replaceKey("/BBox", QPDFObjectHandle::parse(bbox));
    return f;
  };
  QPDFObjectHandle font = helvetica_500(pdf);
  QPDFObjectHandle child = form("BT /F1 1 Tf 0.5 2 Td (SECRET) Tj ET", "[0 0 6.12 7.92]");
  QPDFObjectHandle fonts = QPDFObjectHandle::parse("<< /Font << >> >>");
  fonts.getKey("/Font").replaceKey("/F1", font);
  child.getDict().replaceKey("/Resources", fonts);
  const char* boxes[] = {"[0 0 61.2 7.92]", "[0 0 61.2 79.2]", "[0 0 612 79.2]"};
  const bool along_x[] = {true, false, true};
  const double steps[] = {6.12, 7.92, 61.2};
  auto painting_resources = [](QPDFObjectHandle painted) {
    QPDFObjectHandle r = QPDFObjectHandle::parse("<< /XObject << >> >>");
    r.getKey("/XObject").replaceKey("/X", painted);
    return r;
  };
  for (int level = 0; level < 3; ++level) {
    QPDFObjectHandle parent = form(painting(along_x[level], steps[level]), boxes[level]);
    parent.getDict().replaceKey("/Resources", painting_resources(child));
    child = parent;
  }
  QPDFObjectHandle page =
      pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
  page.replaceKey("/Contents", pdf.newStream(painting(false, 79.2)));
  page.replaceKey("/Resources", painting_resources(child));
  QPDFPageDocumentHelper(pdf).addPage(page, false);
  QPDFWriter w(pdf);
  w.setOutputMemory();
  w.setCompressStreams(true);
  w.write();
  return to_string(w.getBufferSharedPointer());
}

// The document in a file of its own folder, removed when the program ends.
struct LargeStringFile {
  std::filesystem::path dir, path;
  LargeStringFile(const char* name = "large-string.pdf",
                  std::string (*make)() = large_string_document) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    dir = pattern;
    path = dir / name;
    std::ofstream(path, std::ios::binary) << make();
  }
  ~LargeStringFile() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

const LargeStringFile& large_string_file() {
  static const LargeStringFile file;
  return file;
}

// The peak resident size, in KiB, of a program run to its end with its
// output discarded; nothing when it cannot run or fails. Forked, not
// spawned: a spawned child shares this process's pages until its exec,
// which keeps the larger count, so every program smaller than this one
// (qpdf's rewrite, /bin/true) measured as this one's 10 MiB. A forked
// child starts from the few pages it copied.
std::optional<long> spawned_peak_kib(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return usage.ru_maxrss;
}

// Run as `--peak-kib PROGRAM ARGS...`: prints the peak of the program run.
// A child spawned straight from the benchmark starts counting from the
// benchmark's own resident size, which would hide a small program's peak;
// spawned from this small process it does not.
int print_peak_kib(int argc, char** argv) {
  std::optional<long> peak = spawned_peak_kib(std::vector<std::string>(argv + 2, argv + argc));
  if (!peak) return 1;
  std::printf("%ld\n", *peak);
  return 0;
}

// The peak of a program run from a small process of its own.
std::optional<long> peak_kib(std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  args.insert(args.begin(), {"/proc/self/exe", "--peak-kib"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[64];
  for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return std::nullopt;
  return std::strtol(out.c_str(), nullptr, 10);
}

// Run as `--peak-of-pass FILE` (or `--peak-of-nested FILE`): masks the file
// under kOverLargeString (or kOverLeftHalf).
int peak_of_pass(const char* path, const tavrin::pdf::PrivacyBlockPayload& block) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::vector<tavrin::pdf::PrivacyBlockPayload> blocks{block};
  return tavrin::pdf::redact_pdf_bytes(bytes.str(), blocks) ? 0 : 1;
}

const LargeStringFile& nested_forms_file() {
  static const LargeStringFile file("nested-forms.pdf", nested_forms_document);
  return file;
}

// The peaks of the pass and of `qpdf --qdf` on one file, as counters.
void peak_against_qpdf(benchmark::State& state, const LargeStringFile& file, const char* mode) {
  if (file.dir.empty()) {
    state.SkipWithError("no temp folder");
    return;
  }
  const std::string unpacked = (file.dir / "unpacked.pdf").string();
  for (auto _ : state) {
    std::optional<long> pass = peak_kib({"/proc/self/exe", mode, file.path.string()});
    std::optional<long> floor = peak_kib({"qpdf", "--qdf", file.path.string(), unpacked});
    if (!pass || !floor) {
      state.SkipWithError(!pass ? "the pass failed" : "qpdf --qdf did not run");
      break;
    }
    state.counters["pass_MiB"] = static_cast<double>(*pass) / 1024;
    state.counters["qpdf_qdf_MiB"] = static_cast<double>(*floor) / 1024;
    state.counters["peak_ratio"] = static_cast<double>(*pass) / static_cast<double>(*floor);
  }
}

void BM_PeakOneLargeString(benchmark::State& state) {
  peak_against_qpdf(state, large_string_file(), "--peak-of-pass");
}

void BM_PeakNestedForms(benchmark::State& state) {
  peak_against_qpdf(state, nested_forms_file(), "--peak-of-nested");
}

// A scanned page of the tests, copied into a folder of its own.
std::string scanned_page_bytes(const char* name) {
  std::ifstream in(std::string(TAVRIN_SCANNED_PAGES) + "/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void BM_PeakScannedPage(benchmark::State& state) {
  static const LargeStringFile g4("scanned-g4.pdf",
                                  [] { return scanned_page_bytes("scanned-g4.pdf"); });
  static const LargeStringFile cmyk("scanned-cmyk.pdf",
                                    [] { return scanned_page_bytes("scanned-cmyk.pdf"); });
  peak_against_qpdf(state, state.range(0) == 0 ? g4 : cmyk, "--peak-of-scanned");
}

BENCHMARK(BM_RedactPass)->Unit(benchmark::kMillisecond);
// Each run takes seconds; peaks vary little.
BENCHMARK(BM_PeakOneLargeString)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakNestedForms)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
// 0: the Group 4 page, 1: the CMYK JPEG page.
BENCHMARK(BM_PeakScannedPage)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QpdfRecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QpdfRewrite)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of each benchmark (the median when repeated).
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  TimeReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const std::string& name = r.run_name.function_name;
      if (median || !medians_.count(name)) {
        time_[name] = r.GetAdjustedRealTime();
        cpu_[name] = r.GetAdjustedCPUTime();
        for (const auto& [key, counter] : r.counters) {
          counters_[name][key] = counter.value;
          // Benchmarks run with arguments are told apart by them too.
          if (!r.run_name.args.empty())
            counters_[name + "/" + r.run_name.args][key] = counter.value;
        }
      }
      if (median) medians_[name] = true;
    }
  }
  // Wall time; with `cpu`, processor time (steadier on a busy machine).
  double time(const std::string& name, bool cpu = false) const {
    const std::map<std::string, double>& times = cpu ? cpu_ : time_;
    auto it = times.find(name);
    return it == times.end() ? 0 : it->second;
  }
  double counter(const std::string& name, const std::string& key) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return 0;
    auto value = it->second.find(key);
    return value == it->second.end() ? 0 : value->second;
  }

 private:
  std::map<std::string, double> time_;
  std::map<std::string, double> cpu_;
  std::map<std::string, bool> medians_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  // What the app runs under: every road it measures runs there too.
  tavrin::apply_process_settings();
  if (argc >= 3 && std::string_view(argv[1]) == "--peak-kib") return print_peak_kib(argc, argv);
  if (argc == 3 && std::string_view(argv[1]) == "--peak-of-pass")
    return peak_of_pass(argv[2], kOverLargeString);
  if (argc == 3 && std::string_view(argv[1]) == "--peak-of-nested")
    return peak_of_pass(argv[2], kOverLeftHalf);
  if (argc == 3 && std::string_view(argv[1]) == "--peak-of-scanned")
    return peak_of_pass(argv[2], {"b", 0, 110, 610, 180, 30});
  // The ratio compares benchmarks timed at different moments; on a shared
  // machine the load swings between them. Repeated runs taken in shuffled
  // order, compared by their medians, see the same load. Flags given on the
  // command line come later and win.
  std::vector<char*> args{argv[0]};
  char repetitions[] = "--benchmark_repetitions=9";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  char min_time[] = "--benchmark_min_time=0.2";
  for (char* flag : {repetitions, interleave, aggregates, min_time}) args.push_back(flag);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  std::printf("document: %d pages, %zu bytes, one block per page\n", kPages, document().size());
  // The size of what the pass writes, to weigh its speed against.
  if (auto masked = tavrin::pdf::redact_pdf_bytes(document(), one_block_per_page()))
    std::printf("masked output: %zu bytes\n", masked->size());
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (bool cpu : {false, true}) {
    const char* kind = cpu ? "cpu" : "wall";
    const double pass = reporter.time("BM_RedactPass", cpu);
    const double floor = reporter.time("BM_QpdfRecompress", cpu);
    const double rewrite = reporter.time("BM_QpdfRewrite", cpu);
    if (pass > 0 && floor > 0)
      std::printf(
          "ratio (%s): masking pass / qpdf rewrite recompressing every page's content = %.2f "
          "(target at most 1.1)\n",
          kind, pass / floor);
    if (pass > 0 && rewrite > 0)
      std::printf("ratio (%s): masking pass / qpdf plain rewrite = %.2f (reference only)\n", kind,
                  pass / rewrite);
  }
  if (const double ratio = reporter.counter("BM_PeakOneLargeString", "peak_ratio"); ratio > 0)
    std::printf(
        "peak memory: masking pass / qpdf --qdf on one %zu MB string = %.2f (%.0f MiB / %.0f "
        "MiB; target at most 1.5)\n",
        kLargeString >> 20, ratio, reporter.counter("BM_PeakOneLargeString", "pass_MiB"),
        reporter.counter("BM_PeakOneLargeString", "qpdf_qdf_MiB"));
  if (const double ratio = reporter.counter("BM_PeakNestedForms", "peak_ratio"); ratio > 0)
    std::printf(
        "peak memory: masking pass / qpdf --qdf on %zu bytes of nested forms = %.2f (%.0f MiB / "
        "%.0f MiB; target at most 1.5)\n",
        nested_forms_document().size(), ratio, reporter.counter("BM_PeakNestedForms", "pass_MiB"),
        reporter.counter("BM_PeakNestedForms", "qpdf_qdf_MiB"));
  for (const char* page : {"BM_PeakScannedPage/0", "BM_PeakScannedPage/1"})
    if (const double ratio = reporter.counter(page, "peak_ratio"); ratio > 0)
      std::printf(
          "peak memory: masking pass / qpdf --qdf on the scanned page %s = %.2f (%.0f MiB / %.0f "
          "MiB; target at most 2)\n",
          page, ratio, reporter.counter(page, "pass_MiB"), reporter.counter(page, "qpdf_qdf_MiB"));
  return 0;
}
