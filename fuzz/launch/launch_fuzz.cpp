// A later launch's working directory and arguments (NUL-separated: the
// directory first) through the launch argument reader, the path resolution,
// the link events and the page's link road. Besides no crash: every payload
// is JSON that reads back equal, relative paths are resolved in the given
// directory (a calendar file's URI names it anywhere) and nothing else
// changes, and the link road emits only for the links it accepts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_port.hpp"
#include "app/shell/launch_args.hpp"
#include "app/shell/page_events.hpp"
#include "base/json/reader.hpp"
#include "base/paths.hpp"
#include "check.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::shell;
using fuzz::check;

void check_payload(const json::Value& v) {
  std::string text = json::to_text(v);
  auto back = json::parse(text);
  check(back.has_value(), "a payload is no JSON", text);
  check(*back == v, "a payload reads back differently", text);
}

// Records nothing but checks every payload the shell emits.
class CheckingPort : public AppPort {
 public:
  int emitted = 0;
  bool has_window(std::string_view) override { return true; }
  Result<void> window(std::string_view, WindowOp) override { return {}; }
  Result<void> emit(std::string_view, const json::Value& payload) override {
    check_payload(payload);
    ++emitted;
    return {};
  }
  Result<void> emit_to(std::string_view, std::string_view, const json::Value& payload) override {
    check_payload(payload);
    ++emitted;
    return {};
  }
  Result<void> emit_kept_to(std::string_view, std::string_view, const json::Value& payload,
                            const HandoverItem& item) override {
    check_payload(payload);
    ++emitted;
    item.heard();
    return {};
  }
  std::optional<std::string> reserve_room(std::size_t, const std::string&) override {
    return std::nullopt;
  }
  void release_room(std::size_t) override {}
  bool page_hears(std::string_view, std::string_view) override { return true; }
  Result<void> open_page_window(const PageWindow&, const HandoverItem& item) override {
    item.heard();
    return {};
  }
  Result<void> set_window_page(std::string_view, std::string) override { return {}; }
  void spawn(std::function<void()> work, std::chrono::milliseconds) override { work(); }
  void spawn_blocking(std::function<void()> work) override { work(); }
  void exit(int) override {}
};

void check_resolved(const std::optional<std::string>& before,
                    const std::optional<std::string>& after, const std::filesystem::path& cwd,
                    bool uri_stays = false) {
  check(before.has_value() == after.has_value(), "resolving added or removed a path");
  if (!before) return;
  const std::string& b = *before;
  if (!cwd.is_absolute() || b.empty() || b.front() == '/' ||
      (uri_stays && is_other_scheme_uri(b))) {
    check(b == *after, "a path that is not relative was changed", b + "\n" + *after);
    return;
  }
  check(*after == (cwd / b).string(), "a relative path was resolved elsewhere", b + "\n" + *after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    auto nul = input.find('\0', start);
    pieces.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  if (pieces.size() > 64) return 0;
  // The directory comes over D-Bus, whose strings are UTF-8.
  const std::filesystem::path cwd = utf8_lossy(pieces.front());
  // The arguments as the process gets them: C strings, read as bytes.
  std::vector<std::string> raw = {"tavrin-desktop"};
  raw.insert(raw.end(), pieces.begin() + 1, pieces.end());
  std::vector<char*> argv;
  for (auto& a : raw) argv.push_back(a.data());
  std::vector<std::string> args = process_args(static_cast<int>(argv.size()), argv.data());

  LaunchArgs parsed = parse_launch_args(args);
  // The system reads a path up to its first NUL: such a path names another file.
  if (parsed.ics_path)
    check(parsed.ics_path->find('\0') == std::string::npos, "a calendar path holds a NUL",
          *parsed.ics_path);
  LaunchArgs resolved = parsed;
  resolve_against(resolved, cwd);
  check_resolved(parsed.seal, resolved.seal, cwd);
  check_resolved(parsed.verify, resolved.verify, cwd);
  check_resolved(parsed.privacy_mask, resolved.privacy_mask, cwd);
  check_resolved(parsed.context_path, resolved.context_path, cwd);
  check_resolved(parsed.ics_path, resolved.ics_path, cwd, true);
  check(parsed.share_files.size() == resolved.share_files.size(), "shared files were lost");
  for (std::size_t i = 0; i < parsed.share_files.size(); ++i)
    check_resolved(parsed.share_files[i], resolved.share_files[i], cwd);
  LaunchArgs others = resolved;
  others.seal = parsed.seal, others.verify = parsed.verify,
  others.privacy_mask = parsed.privacy_mask;
  others.context_path = parsed.context_path, others.ics_path = parsed.ics_path;
  others.share_files = parsed.share_files;
  check(others == parsed, "resolving changed more than paths");

  // A later launch's hand-over is text, and the instance reads the calendar
  // file the launch named where it ran.
  if (cwd.is_absolute()) {
    auto texts = hand_over_args(raw, cwd.string());
    check(texts.has_value(), "a hand-over with a folder failed");
    for (const std::string& t : *texts) check(is_valid_utf8(t), "a hand-over is not text", t);
    LaunchArgs there = parse_launch_args(*texts);
    resolve_against(there, cwd);
    check(there.ics_path == resolved.ics_path, "a hand-over names another calendar file",
          resolved.ics_path.value_or("(none)") + "\n" + there.ics_path.value_or("(none)"));
  }

  // What a launch says it leaves out goes to a terminal: text.
  for (bool later : {false, true})
    for (const std::string& item : launch_left_out(raw, later))
      check(is_valid_utf8(item), "a left-out item is not text", item);
  // A later launch is refused only when it carries nothing to act on.
  const LaterLaunchWords said = later_launch_words(raw, {});
  check(is_valid_utf8(said.line), "a later launch's line is not text", said.line);
  check(said.refused.empty() || launch_kinds(parsed) == "nothing",
        "a later launch that carries an item was refused", said.refused);

  for (const json::Value& entry : launch_link_entries(resolved)) check_payload(entry);
  if (auto view = launch_view_of(resolved)) check_payload(*view);

  // The page's links are JSON strings, so text.
  for (const std::string& arg : args) {
    const std::string link = utf8_lossy(arg);
    CheckingPort port;
    auto submitted = submit_deep_link(port, link);
    if (!submitted) check(port.emitted == 0, "a refused link emitted", link);
  }
  return 0;
}
