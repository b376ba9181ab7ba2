// Headless Chromium for the browser peer tests, owned whole: the process
// with the helpers of its group, and a folder of its own (the profile, its
// temporary files and the error stream). Whatever way the test leaves (a failed ASSERT returns
// early), the owner's end kills and reaps the browser and removes the folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrin::call::test {

// TAVRIN_BROWSER_PEER names the browser, or "0" turns the browser tests off;
// unset, an installed Chromium is used (scripts/install-deps installs it).
inline std::optional<std::string> find_chromium() {
  const char* named = std::getenv("TAVRIN_BROWSER_PEER");
  if (named != nullptr && *named != 0) {
    if (std::string(named) == "0") return std::nullopt;
    if (std::string(named) != "1") return std::string(named);
  }
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::filesystem::exists(candidate)) return std::string(candidate);
  }
  return std::nullopt;
}

class Chromium {
 public:
  Chromium() = default;
  ~Chromium() {
    stop();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Starts the browser on `url` (served from loopback), with fake media
  // devices, loopback candidates allowed and the dependency descriptor
  // offered. Once.
  std::expected<void, std::string> start(const std::string& binary, const std::string& url) {
    if (pid_ > 0 || !folder_.empty()) return std::unexpected(std::string("started already"));
    static std::atomic<int> serial{0};
    folder_ =
        std::filesystem::temp_directory_path() / ("tavrin-chromium-" + std::to_string(::getpid()) +
                                                  "-" + std::to_string(serial.fetch_add(1)));
    std::error_code made;
    for (const char* part : {"profile", "tmp", "home"}) {
      std::filesystem::create_directories(folder_ / part, made);
      if (made) return std::unexpected("cannot make " + folder_.string() + ": " + made.message());
    }

    std::vector<std::string> args = {
        binary,
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--use-fake-device-for-media-stream",
        "--use-fake-ui-for-media-stream",
        "--autoplay-policy=no-user-gesture-required",
        "--allow-loopback-in-peer-connection",
        // Frame numbers and dependencies for raw-packetised video.
        "--force-fieldtrials=WebRTC-DependencyDescriptorAdvertised/Enabled/",
        // The page's console lines join the error stream kept for failures.
        "--enable-logging=stderr",
        "--user-data-dir=" + (folder_ / "profile").string(),
        url,
    };
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its temporary files (the singleton socket a killed browser leaves
    // behind) and its home go into the folder too. The sound library would
    // otherwise start a sound server of its own for the shared home, whose
    // runtime link into this folder outlives the folder and stalls the next
    // test's sound; a server named that is not there keeps it from starting.
    std::vector<std::string> own = {
        "TMPDIR=" + (folder_ / "tmp").string(),
        "HOME=" + (folder_ / "home").string(),
        "XDG_CONFIG_HOME=" + (folder_ / "home" / ".config").string(),
        "XDG_CACHE_HOME=" + (folder_ / "home" / ".cache").string(),
        "PULSE_RUNTIME_PATH=" + (folder_ / "tmp" / "pulse").string(),
        "PULSE_SERVER=unix:" + (folder_ / "tmp" / "no-sound-server").string(),
    };
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::ranges::any_of(own, [&](const std::string& o) {
        return entry.starts_with(std::string_view(o).substr(0, o.find('=') + 1));
      });
      if (!replaced) envp.push_back(*e);
    }
    for (auto& o : own) envp.push_back(o.data());
    envp.push_back(nullptr);
    const std::string log = (folder_ / "browser.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A group of its own, so that the browser's helper processes end with it
    // before the folder they write to is removed.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
      return std::unexpected("could not start " + binary + ": " + std::strerror(spawned));
    pid_ = pid;
    return {};
  }

  // Whether the browser has ended. It stays unreaped until `stop`, so its
  // group id cannot be handed to another process meanwhile.
  bool gone() {
    if (!exited_ && pid_ > 0) {
      siginfo_t info{};
      exited_ = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_;
    }
    return exited_;
  }

  // Ends the browser and what is left of its group, and reaps it; the folder
  // stays until the owner goes. Again: nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kExitLimit;
    while (!gone() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The browser too if it hung; reaped only after this, so the group id is
    // still ours.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  // The end of the browser's error stream, without its complaints about the
  // system buses a test machine lacks.
  std::string log_tail(std::size_t bytes) const {
    std::ifstream in(folder_ / "browser.log", std::ios::binary);
    std::string text;
    for (std::string line; std::getline(in, line);) {
      if (line.find(":ERROR:dbus/") == std::string::npos) text += line + "\n";
    }
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
  }

  const std::filesystem::path& folder() const { return folder_; }

 private:
  // How long the browser gets to shut down before it is killed.
  static constexpr std::chrono::seconds kExitLimit{10};
  pid_t pid_ = 0;
  bool exited_ = false;
  std::filesystem::path folder_;
};

}  // namespace tavrin::call::test
