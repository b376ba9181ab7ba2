#include "daemon-client/supervisor.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>

#include "base/async/timing.hpp"
#include "base/child_process.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "daemon-client/http.hpp"

extern char** environ;

namespace tavrin::daemon {
namespace fs = std::filesystem;

namespace {

void log_ensure(log::Level level, const std::string& message) {
  log::event(level, kEnsureLogTarget, message);
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The process environment, with the service socket chosen at run time.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  const std::optional<std::string> socket = service_socket_choice();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (socket && entry.starts_with("TAVRIN_SOCKET=")) continue;
    env.emplace_back(entry);
  }
  if (socket && socket->find('\0') == std::string::npos) env.push_back("TAVRIN_SOCKET=" + *socket);
  return env;
}

// Runs a program found on PATH and waits for it, killing it when it
// overruns; the reason when it cannot run.
std::expected<ChildRun, std::string> run_program(std::string_view program,
                                                 std::vector<std::string> args,
                                                 bool capture_output) {
  ChildOptions options;
  options.argv = std::move(args);
  options.argv.insert(options.argv.begin(), std::string(program));
  options.environment = child_environment();
  if (capture_output) options.out = ChildStream::Pipe;
  auto ran = run_child(options, timings().child_process_timeout);
  if (!ran) return std::unexpected(std::string(program) + ": " + ran.error().message());
  return std::move(*ran);
}

// Starts a service in a session of its own and leaves it running; the
// process's child reaper reaps it whenever it ends, so none is left a zombie.
std::expected<void, std::string> spawn_left_running(std::vector<std::string> argv,
                                                    std::vector<std::string> env,
                                                    std::optional<fs::path> working_directory) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.environment = std::move(env);
  options.working_directory = std::move(working_directory);
  options.new_session = true;
  auto child = ChildProcess::start(options);
  if (!child) return std::unexpected(child.error().message());
  child_reaper().adopt(std::move(*child));
  return {};
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string basename_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string debug_text(const EnsureOutcome& outcome) {
  switch (outcome.kind) {
    case EnsureOutcome::Kind::AlreadyRunning:
      return "AlreadyRunning";
    case EnsureOutcome::Kind::Unreachable:
      return "Unreachable";
    case EnsureOutcome::Kind::Started:
      return outcome.method == StartMethod::ServiceManager ? "Started(ServiceManager)"
                                                           : "Started(DirectSpawn)";
  }
  return "Unreachable";
}

// ---------------------------------------------------------------------------
// Places

ConnectivityConfig probe_target_connectivity(const ConnectivityConfig& resolved) {
  if (env_var("TAVRIN_HTTP") || service_socket_choice()) return resolved;
  if (auto from_file = read_endpoint_record()) return *from_file;
  return resolved;
}

std::vector<fs::path> user_unit_dirs() {
  std::vector<fs::path> dirs;
  if (auto config = env_var("XDG_CONFIG_HOME"); config && !config->empty())
    dirs.push_back(fs::path(*config) / "systemd/user");
  else if (auto home = env_var("HOME"))
    dirs.push_back(fs::path(*home) / ".config/systemd/user");
  for (const char* d :
       {"/etc/systemd/user", "/usr/local/lib/systemd/user", "/usr/lib/systemd/user"})
    dirs.emplace_back(d);
  return dirs;
}

std::optional<fs::path> find_user_unit_file(const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    const fs::path unit = dir / kServiceUnit;
    if (fs::is_regular_file(unit, ec)) return unit;
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_path(std::string_view program) {
  auto path = env_var("PATH");
  if (!path) return std::nullopt;
  auto found = search_path(program, *path);
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::optional<fs::path> locate_service_binary() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / kServiceProgram;
    if (is_executable_file(beside)) return beside;
  }
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    fs::path candidate = fs::path(dir) / kServiceProgram;
    if (is_executable_file(candidate)) return candidate;
  }
  return find_on_path(kServiceProgram);
}

// ---------------------------------------------------------------------------
// Processes

std::optional<std::vector<std::string>> read_nul_separated_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    if (end > start) out.push_back(utf8_lossy(std::string_view(bytes).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

bool is_our_service_pid(pid_t pid) {
  if (pid <= 1) return false;
  const fs::path proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  std::error_code ec;
  std::string exe = fs::read_symlink(proc / "exe", ec).string();
  if (!ec && exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  if (!ec && basename_of(exe) == kServiceProgram) return true;
  auto argv = read_nul_separated_file(proc / "cmdline");
  return argv && !argv->empty() && basename_of(argv->front()) == kServiceProgram;
}

bool service_pid_alive(pid_t pid) {
  if (pid <= 1) return false;
  // A zombie has stopped running; only its parent's wait is missing.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
  }
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool terminate_service_pid(pid_t pid) {
  if (!is_our_service_pid(pid)) return false;
  return ::kill(pid, SIGTERM) == 0;
}

std::optional<CapturedCommand> capture_process_command(pid_t pid) {
  // Only our own service's command line may be replayed.
  if (!is_our_service_pid(pid)) return std::nullopt;
  const fs::path proc = "/proc/" + std::to_string(pid);
  auto argv = read_nul_separated_file(proc / "cmdline");
  if (!argv || argv->empty()) return std::nullopt;
  CapturedCommand out;
  out.argv = std::move(*argv);
  if (auto environ_entries = read_nul_separated_file(proc / "environ"))
    for (const std::string& entry : *environ_entries)
      if (const std::size_t eq = entry.find('='); eq != std::string::npos)
        out.environment.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  std::error_code ec;
  fs::path cwd = fs::read_symlink(proc / "cwd", ec);
  if (!ec) out.working_directory = std::move(cwd);
  return out;
}

CapturedCommand replace_program(CapturedCommand command, const fs::path& program) {
  if (!command.argv.empty()) command.argv.front() = utf8_lossy(program.string());
  return command;
}

// ---------------------------------------------------------------------------
// Supervisor

Task<bool> Supervisor::probe_service(const ConnectivityConfig& config) {
  auto built = build_service_http_client(config);
  if (!built) {
    log_ensure(log::Level::Debug, "probe: could not build client: " + built.error().text());
    co_return false;
  }
  HttpRequest request{"GET",
                      built->second + "/connectivity/status",
                      {},
                      std::nullopt,
                      std::chrono::duration_cast<Duration>(timings().liveness_probe_timeout)};
  auto answer = co_await built->first->send(std::move(request));
  if (answer) co_return true;
  log_ensure(log::Level::Debug, "probe: daemon not reachable: " + answer.error().chain_text());
  co_return false;
}

Task<bool> Supervisor::wait_for_service(const ConnectivityConfig& resolved) {
  for (std::uint32_t step = 0;; ++step) {
    if (co_await probe_service(probe_target_connectivity(resolved))) co_return true;
    if (step >= timings().service_wait_steps) co_return false;
    co_await sleep_for(std::chrono::duration_cast<Duration>(timings().service_wait_step));
  }
}

Task<std::optional<bool>> Supervisor::run_systemctl_user(std::string verb) {
  auto job1 = [verb] {
    return run_program("systemctl", {"--user", verb, std::string(kServiceUnit)}, false);
  };
  auto ran = co_await runtime_.blocking(std::move(job1));
  if (!ran) {
    log_ensure(log::Level::Info, "systemctl not available (" + ran.error() + ")");
    co_return std::nullopt;
  }
  co_return ran->exit.code == 0;
}

Task<UnitStartResult> Supervisor::start_via_user_unit() {
  std::optional<bool> started = co_await run_systemctl_user("start");
  if (!started) co_return UnitStartResult::NoUsableUnit;
  if (*started) {
    log_ensure(log::Level::Info, "started tavrin-serviced via systemctl --user");
    co_return UnitStartResult::UnitStarted;
  }
  bool present = find_user_unit_file(user_unit_dirs()).has_value();
  if (!present) present = (co_await run_systemctl_user("cat")).value_or(false);
  if (!present) {
    log_ensure(log::Level::Info,
               "no " + std::string(kServiceUnit) + " user unit; falling back to direct spawn");
    co_return UnitStartResult::NoUsableUnit;
  }
  log_ensure(log::Level::Warn, "systemctl --user start " + std::string(kServiceUnit) +
                                   " failed; resetting and retrying once");
  (void)co_await run_systemctl_user("reset-failed");
  if ((co_await run_systemctl_user("start")).value_or(false)) {
    log_ensure(log::Level::Info, "started tavrin-serviced via systemctl --user after reset-failed");
    co_return UnitStartResult::UnitStarted;
  }
  log_ensure(log::Level::Error, "systemctl --user start " + std::string(kServiceUnit) +
                                    ", failed again; see `systemctl --user status " +
                                    std::string(kServiceUnit) + "`");
  co_return UnitStartResult::UnitFailed;
}

Task<bool> Supervisor::spawn_service_directly() {
  auto program = locate_service_binary();
  if (!program) {
    log_ensure(log::Level::Warn, "could not locate " + std::string(kServiceProgram) + " to spawn");
    co_return false;
  }
  log_ensure(log::Level::Info, "spawning tavrin-serviced directly from " + program->string());
  auto job2 = [&program] {
    return spawn_left_running({program->string(), "--service"}, child_environment(), std::nullopt);
  };
  auto spawned = co_await runtime_.blocking(std::move(job2));
  if (!spawned) {
    log_ensure(log::Level::Error, "failed to spawn tavrin-serviced: " + spawned.error());
    co_return false;
  }
  co_return true;
}

Task<bool> Supervisor::respawn_process(CapturedCommand command) {
  if (command.argv.empty()) co_return false;
  std::string rest = "[";
  for (std::size_t i = 1; i < command.argv.size(); ++i)
    rest += (i > 1 ? ", \"" : "\"") + command.argv[i] + "\"";
  rest += "]";
  log_ensure(log::Level::Info,
             "respawning tavrin-serviced as " + command.argv.front() + " " + rest);
  auto job3 = [&command] {
    std::vector<std::string> env;
    for (const auto& [name, value] : command.environment) env.push_back(name + "=" + value);
    std::optional<fs::path> working_directory;
    std::error_code ec;
    if (command.working_directory && fs::is_directory(*command.working_directory, ec))
      working_directory = command.working_directory;
    std::vector<std::string> argv = command.argv;
    // A relative program is taken from the captured working directory.
    if (!argv.front().starts_with('/') && working_directory)
      argv.front() = (*working_directory / argv.front()).string();
    return spawn_left_running(std::move(argv), std::move(env), std::move(working_directory));
  };
  auto spawned = co_await runtime_.blocking(std::move(job3));
  if (!spawned) {
    log_ensure(log::Level::Error, "failed to respawn tavrin-serviced: " + spawned.error());
    co_return false;
  }
  co_return true;
}

Task<bool> Supervisor::unit_main_pid_is(pid_t pid) {
  if (pid <= 1) co_return false;
  auto job4 = [] {
    return run_program("systemctl",
                       {"--user", "show", "-p", "MainPID", "--value", std::string(kServiceUnit)},
                       true);
  };
  auto ran = co_await runtime_.blocking(std::move(job4));
  co_return ran && ran->exit.code == 0 && trim(utf8_lossy(ran->out)) == std::to_string(pid);
}

Task<EnsureOutcome> Supervisor::ensure_service_running() {
  const ConnectivityConfig resolved = resolve_service_connectivity();
  if (co_await probe_service(probe_target_connectivity(resolved)))
    co_return EnsureOutcome{EnsureOutcome::Kind::AlreadyRunning};
  const char* kNoComeUp =
      "tavrin-serviced has a service unit but did not come up; not spawning it outside the unit";
  switch (co_await start_via_user_unit()) {
    case UnitStartResult::UnitStarted:
      if (co_await wait_for_service(resolved))
        co_return EnsureOutcome{EnsureOutcome::Kind::Started, StartMethod::ServiceManager};
      log_ensure(log::Level::Warn, kNoComeUp);
      co_return EnsureOutcome{EnsureOutcome::Kind::Unreachable};
    case UnitStartResult::UnitFailed:
      log_ensure(log::Level::Warn, kNoComeUp);
      co_return EnsureOutcome{EnsureOutcome::Kind::Unreachable};
    case UnitStartResult::NoUsableUnit:
      break;
  }
  if (!co_await spawn_service_directly()) co_return EnsureOutcome{EnsureOutcome::Kind::Unreachable};
  if (co_await wait_for_service(resolved))
    co_return EnsureOutcome{EnsureOutcome::Kind::Started, StartMethod::DirectSpawn};
  co_return EnsureOutcome{EnsureOutcome::Kind::Unreachable};
}

Task<EnsureOutcome> Supervisor::restart_service(pid_t pid, bool bundled) {
  if (!bundled) co_return co_await restart_service_unit(pid, std::nullopt);
  auto program = locate_service_binary();
  if (!program)
    log_ensure(log::Level::Warn, "could not locate the bundled " + std::string(kServiceProgram) +
                                     "; restarting in place");
  co_return co_await restart_service_unit(pid, std::move(program));
}

Task<EnsureOutcome> Supervisor::restart_service_unit(pid_t pid, std::optional<fs::path> program) {
  const ConnectivityConfig resolved = resolve_service_connectivity();
  if (co_await unit_main_pid_is(pid)) {
    auto job5 = [] {
      return run_program("systemctl", {"--user", "restart", std::string(kServiceUnit)}, false);
    };
    auto ran = co_await runtime_.blocking(std::move(job5));
    if (!ran) {
      log_ensure(log::Level::Info, "systemctl not available (" + ran.error() + ")");
    } else if (ran->exit.code != 0) {
      log_ensure(log::Level::Info,
                 "systemctl --user restart exited " +
                     (ran->exit.code ? "Some(" + std::to_string(*ran->exit.code) + ")"
                                     : std::string("None")));
    } else {
      log_ensure(log::Level::Info, "restarted tavrin-serviced via systemctl --user");
      if (co_await wait_for_service(resolved))
        co_return EnsureOutcome{EnsureOutcome::Kind::Started, StartMethod::ServiceManager};
      log_ensure(log::Level::Warn, "service-manager restart did not bring the daemon back");
    }
  }

  auto job6 = [pid] { return capture_process_command(pid); };
  std::optional<CapturedCommand> captured = co_await runtime_.blocking(std::move(job6));
  if (captured && program) captured = replace_program(std::move(*captured), *program);
  auto job7 = [pid] { terminate_service_pid(pid); };
  co_await runtime_.blocking(std::move(job7));

  bool gone = false;
  for (std::uint32_t check = 0; check < timings().service_wait_steps; ++check) {
    auto job8 = [pid] { return service_pid_alive(pid); };
    const bool alive = co_await runtime_.blocking(std::move(job8));
    bool answering = false;
    if (!alive) answering = co_await probe_service(resolved);
    if (!alive && !answering) {
      gone = true;
      break;
    }
    co_await sleep_for(std::chrono::duration_cast<Duration>(timings().service_wait_step));
  }
  if (!gone)
    log_ensure(log::Level::Warn,
               "daemon pid " + std::to_string(pid) + " still present after stop request");

  bool respawned = false;
  if (captured) respawned = co_await respawn_process(std::move(*captured));
  bool answering = false;
  if (respawned) answering = co_await wait_for_service(resolved);
  if (answering) co_return EnsureOutcome{EnsureOutcome::Kind::Started, StartMethod::DirectSpawn};
  co_return co_await ensure_service_running();
}

}  // namespace tavrin::daemon
