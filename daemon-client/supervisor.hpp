// Making sure tavrin-serviced runs: probing it, starting it through the
// systemd user manager or directly, and restarting a running one. External
// programs and spawns run on the blocking pool with a time-out; spawned
// services are reaped; a pid is signalled only when it is ours and is a
// tavrin-serviced process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "daemon-client/endpoint.hpp"

namespace tavrin::daemon {

inline constexpr std::string_view kEnsureLogTarget = "tavrin_desktop_daemon::ensure";
inline constexpr std::string_view kServiceUnit = "tavrin-serviced.service";
inline constexpr std::string_view kServiceProgram = "tavrin-serviced";

enum class StartMethod { ServiceManager, DirectSpawn };

struct EnsureOutcome {
  enum class Kind { AlreadyRunning, Started, Unreachable } kind = Kind::Unreachable;
  StartMethod method = StartMethod::DirectSpawn;  // Started only
  friend bool operator==(const EnsureOutcome&, const EnsureOutcome&) = default;
};

// "AlreadyRunning", "Unreachable", "Started(ServiceManager)", "Started(DirectSpawn)".
std::string debug_text(const EnsureOutcome& outcome);

enum class UnitStartResult { UnitStarted, UnitFailed, NoUsableUnit };

struct CapturedCommand {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::filesystem::path> working_directory;
};

// The child processes of the supervision run on this runtime's blocking pool.
class Supervisor {
 public:
  explicit Supervisor(Runtime& runtime) : runtime_(runtime) {}

  Task<EnsureOutcome> ensure_service_running();
  Task<EnsureOutcome> restart_service(pid_t pid, bool bundled);
  Task<EnsureOutcome> restart_service_unit(pid_t pid, std::optional<std::filesystem::path> program);

  Task<bool> probe_service(const ConnectivityConfig& config);
  Task<bool> wait_for_service(const ConnectivityConfig& resolved);

  // true, false, or none when systemctl cannot be run.
  Task<std::optional<bool>> run_systemctl_user(std::string verb);
  Task<UnitStartResult> start_via_user_unit();
  Task<bool> spawn_service_directly();
  Task<bool> unit_main_pid_is(pid_t pid);
  Task<bool> respawn_process(CapturedCommand command);

 private:
  Runtime& runtime_;
};

ConnectivityConfig probe_target_connectivity(const ConnectivityConfig& resolved);
std::vector<std::filesystem::path> user_unit_dirs();
std::optional<std::filesystem::path> find_user_unit_file(
    const std::vector<std::filesystem::path>& dirs);
// Beside the running executable, /usr/bin, /usr/local/bin, then the absolute
// PATH entries; a regular executable file named tavrin-serviced.
std::optional<std::filesystem::path> locate_service_binary();
// An absolute PATH entry holding an executable regular file of that name.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

// Only a pid above 1, of this user, running tavrin-serviced may be signalled.
bool is_our_service_pid(pid_t pid);
bool service_pid_alive(pid_t pid);
// SIGTERM through kill(2), for a pid that passes is_our_service_pid.
bool terminate_service_pid(pid_t pid);

std::optional<std::vector<std::string>> read_nul_separated_file(const std::filesystem::path& path);
std::optional<CapturedCommand> capture_process_command(pid_t pid);
CapturedCommand replace_program(CapturedCommand command, const std::filesystem::path& program);

}  // namespace tavrin::daemon
