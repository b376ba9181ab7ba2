// Runs Debian's checkers (opusinfo, ffprobe, mkvinfo, qpdf) on bytes our
// writers produced. A missing tool means the check is skipped, so a
// developer machine without them still passes; CI installs them.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::test {

inline bool have_tool(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string full = dir + "/" + std::string(name);
    if (!dir.empty() && access(full.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

struct ToolRun {
  int exit_code = -1;
  std::string output;  // standard output and error together
};

// Writes the bytes to a private temporary file with the given extension and
// runs "<command> <file>".
inline ToolRun run_tool(const std::string& command, const std::vector<std::uint8_t>& bytes,
                        std::string_view extension) {
  std::string path = "/tmp/tavrin-tool-test-XXXXXX." + std::string(extension);
  int fd = mkstemps(path.data(), static_cast<int>(extension.size() + 1));
  ToolRun run;
  if (fd < 0) return run;
  bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (written) {
    std::string cmd = command + " '" + path + "' 2>&1";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
      int status = ::pclose(p);
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  ::unlink(path.c_str());
  return run;
}

// ffprobe's stream and format facts as key=value lines; absent without ffprobe.
inline std::optional<std::string> ffprobe_streams(const std::vector<std::uint8_t>& bytes,
                                                  std::string_view extension) {
  if (!have_tool("ffprobe")) return std::nullopt;
  ToolRun r = run_tool("ffprobe -v error -show_streams -show_format", bytes, extension);
  return r.output;
}

}  // namespace tavrin::test
