// A temporary folder of fake desktop tools (shell scripts) put first on
// PATH for the test's lifetime. The scripts find the system's own commands
// through a PATH of their own, so a test may leave the folder alone on PATH.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "call/capture/child_output.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::call::capture::test {

class FakeToolFolder {
 public:
  // `only`: PATH is the folder alone, so a tool it lacks (or holds without
  // the execute bit) is not found elsewhere.
  explicit FakeToolFolder(bool only = false) : env_({"PATH"}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-tools-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    const char* path = std::getenv("PATH");
    env_.set("PATH", only || !path ? dir_.string() : dir_.string() + ":" + path);
  }
  ~FakeToolFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeToolFolder(const FakeToolFolder&) = delete;
  FakeToolFolder& operator=(const FakeToolFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // A /bin/sh script named `name` running `body`. pactl answers as on a
  // German desktop unless it runs in the C locale: what `body` prints in
  // English goes through the translation first.
  std::filesystem::path write(const std::string& name, const std::string& body,
                              bool executable = true) {
    const std::filesystem::path path = dir_ / name;
    {
      std::ofstream out(path, std::ios::trunc);
      out << "#!/bin/sh\nPATH=/usr/bin:/bin\n";
      if (name == "pactl") out << german_unless_c_locale();
      out << body << "\n";
    }
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }

 private:
  // Sends the script's output through sed, which translates it, when
  // LC_ALL is not C. A fifo rather than a pipe keeps the script's own
  // process (and what it execs) the one that writes, so a tool that is
  // killed ends the translation too; one that exits waits for sed to
  // finish, as the reader takes only what is written by then.
  std::string german_unless_c_locale() {
    const std::filesystem::path script = dir_ / ".german.sed";
    if (!std::filesystem::exists(script)) {
      std::ofstream(script) << kGermanSoundTools;
    }
    const std::string fifo_pattern = (dir_ / ".german-XXXXXX").string();
    return "if [ \"${LC_ALL-}\" != C ]; then\n"
           "  german=$(mktemp -u '" +
           fifo_pattern +
           "')\n"
           "  mkfifo \"$german\"\n"
           "  sed -u -f '" +
           script.string() +
           "' <\"$german\" &\n"
           "  exec >\"$german\"\n"
           "  rm -f \"$german\"\n"
           "  trap 'exec >&-; wait' EXIT\n"
           "fi\n";
  }

  // pactl 16.1 under a German LANGUAGE: "Mute: nein", "Ereignis »ändern«
  // auf Quelle #1", and in its listings "Quelle #2" with "Stumm:" and
  // "Lautstärke:" lines; get-source-volume's "Volume:" line stays English.
  // amixer has no translations; its answers stay as they are.
  static constexpr const char* kGermanSoundTools =
      "s/^Mute: yes/Mute: ja/\n"
      "s/^Mute: no/Mute: nein/\n"
      "s/^\\([[:space:]][[:space:]]*\\)Mute: yes/\\1Stumm: ja/\n"
      "s/^\\([[:space:]][[:space:]]*\\)Mute: no/\\1Stumm: nein/\n"
      "s/^\\([[:space:]][[:space:]]*\\)Volume:/\\1Lautst\u00e4rke:/\n"
      "s/^Source #/Quelle #/\n"
      "s/^Sink #/Ziel #/\n"
      "s/^\\([[:space:]]*\\)Event 'new' on /\\1Ereignis \u00bbneu\u00ab auf /\n"
      "s/^\\([[:space:]]*\\)Event 'change' on /\\1Ereignis \u00bb\u00e4ndern\u00ab auf /\n"
      "s/^\\([[:space:]]*\\)Event 'remove' on /\\1Ereignis \u00bbentfernen\u00ab auf /\n"
      "s/ auf source #/ auf Quelle #/\n"
      "s/ auf sink #/ auf Ziel #/\n"
      "s/ auf server #/ auf Server #/\n"
      "s/ auf client #/ auf Client #/\n";

  tavrin::test::ScopedEnv env_;
  std::filesystem::path dir_;
};

// Reader threads made as the capture makes them, counted while they run;
// the `fail_at`-th one asked for (from 1) is refused, as on a system out of
// threads. With `ready`, the first ask waits until the child writes a line
// to that FIFO (made here), so a child is known to be set up before its
// readers are refused.
class CountedReaders {
 public:
  explicit CountedReaders(int fail_at = 0, std::filesystem::path ready = {})
      : fail_at_(fail_at), ready_(std::move(ready)) {
    if (!ready_.empty()) ::mkfifo(ready_.c_str(), 0600);
  }
  CountedReaders(const CountedReaders&) = delete;
  CountedReaders& operator=(const CountedReaders&) = delete;

  ReaderThreadStarter starter() {
    return [this](std::function<void()> body) -> std::expected<CallThread, std::string> {
      if (++asked_ == 1 && !ready_.empty()) {
        std::string line;
        std::getline(std::ifstream(ready_), line);
      }
      if (asked_ == fail_at_) return std::unexpected(std::string("no thread for you"));
      ++running_;
      return CallThread::start([this, body = std::move(body)] {
        body();
        --running_;
      });
    };
  }
  int running() const { return running_.load(); }

 private:
  int fail_at_;
  std::filesystem::path ready_;
  std::atomic<int> asked_{0};
  std::atomic<int> running_{0};
};

}  // namespace tavrin::call::capture::test
