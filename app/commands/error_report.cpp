#include "app/commands/error_report.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/shell/app_paths.hpp"
#include "base/async/runtime.hpp"
#include "base/error_chain.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "daemon-client/client.hpp"

namespace tavrin::app {
namespace {

constexpr std::size_t kMaxTraceIds = 10;

struct Collected {
  std::vector<std::string> log_dirs;
  media::LogExcerpts found;
};

// Looks for the log directories and scans them; file work only, for the
// blocking pool.
Collected collect(const std::optional<std::string>& service_log_dir,
                  const std::vector<std::string>& trace_ids) {
  shell::LogLocations located = shell::locate_log_dirs(service_log_dir);
  Collected out;
  std::vector<media::LogSource> sources;
  for (const shell::LogSource& s : located.sources) {
    out.log_dirs.push_back(s.dir.string());
    sources.push_back(media::LogSource{s.name, s.dir, s.file_name});
  }
  out.found = media::collect_log_excerpts(sources, trace_ids);
  out.found.warnings.insert(out.found.warnings.begin(), located.notes.begin(), located.notes.end());
  return out;
}

// A failed "/version" only leaves the service's part of the report out.
Task<void> collect_error_report(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto trace_ids = cmd.arg<std::vector<std::string>>("traceIds");
  if (!trace_ids) co_return;

  Result<json::Value> version = co_await client->get<json::Value>("/version");
  std::optional<std::string> service_log_dir;
  if (version) {
    if (const json::Value* dir = version->find("log_dir"); dir && dir->if_string())
      service_log_dir = *dir->if_string();
  }
  const std::vector<std::string> ids = prepare_trace_ids(*trace_ids);
  auto work = [&] { return collect(service_log_dir, ids); };
  auto ended = co_await cmd.env().runtime->blocking_to_end(work);
  if (!ended) co_return cmd.fail(tavrin_error_from_display(std::string_view(ended.error())));

  ErrorReport report{std::string(kBuildVersion),
                     version ? std::move(*version) : json::Value(),
                     build_os_text(),
                     std::move(ended->log_dirs),
                     std::move(ended->found.excerpts),
                     std::move(ended->found.warnings)};
  cmd.resolve_with(report);
}

}  // namespace

std::string build_os_text() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
  constexpr std::string_view arch = "x86";
#elif defined(__arm__)
  constexpr std::string_view arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr std::string_view arch = "riscv64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return "linux " + std::string(arch);
}

std::vector<std::string> prepare_trace_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& raw : ids) {
    if (out.size() == kMaxTraceIds) break;
    std::string id(trim_unicode_white_space(raw));
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

void register_error_report_commands(CommandRegistry& registry) {
  registry.add_task("collect_error_report", collect_error_report);
}

}  // namespace tavrin::app
