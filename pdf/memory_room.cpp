#include "pdf/memory_room.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace tavrin::pdf {

namespace {

constexpr std::uint64_t kNoLimit = UINT64_MAX;

std::uint64_t number_in(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() ? value : kNoLimit;
}

// A "Key: value kB" line of a /proc file, in bytes; nothing when absent.
std::uint64_t kib_field(const char* path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      std::uint64_t kib = number_in(std::string_view(line).substr(key.size() + 1));
      return kib == kNoLimit ? kNoLimit : kib * 1024;
    }
  return kNoLimit;
}

std::uint64_t file_number(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!std::getline(in, text)) return kNoLimit;  // missing, or "max" below
  return number_in(text);
}

// The room under a resource limit, given what the process uses of it.
std::uint64_t limit_room(int resource, const char* usage_key) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  std::uint64_t used = kib_field("/proc/self/status", usage_key);
  if (used == kNoLimit) return kNoLimit;
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

// The least room of the process's cgroup (v2) and its ancestors.
std::uint64_t cgroup_room() {
  std::ifstream in("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(in, line))
    if (line.starts_with("0::")) path = line.substr(3);
  if (path.empty() || path.front() != '/') return kNoLimit;
  std::uint64_t room = kNoLimit;
  while (true) {
    const std::string dir = "/sys/fs/cgroup" + path;
    const std::uint64_t max = file_number(dir + "/memory.max");
    const std::uint64_t current = file_number(dir + "/memory.current");
    if (max != kNoLimit && current != kNoLimit)
      room = std::min(room, max > current ? max - current : 0);
    if (path == "/") break;
    path = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  }
  return room;
}

}  // namespace

std::uint64_t memory_room() {
  std::uint64_t room = kib_field("/proc/meminfo", "MemAvailable");
  room = std::min(room, limit_room(RLIMIT_AS, "VmSize"));
  room = std::min(room, limit_room(RLIMIT_DATA, "VmData"));
  return std::min(room, cgroup_room());
}

void MemoryGuard::check_room(std::uint64_t bytes) {
  const std::uint64_t held = asked_ - given_back_;
  if (!measured_) {
    // What is held already is outside the room the system reports.
    room_ = memory_room();
    held_then_ = held - std::min(held, bytes);
    measured_ = true;
  }
  const std::uint64_t needed = held - std::min(held, held_then_);
  const std::uint64_t usable = room_ - room_ / 8;
  if (needed > usable) {
    // Not held after all.
    release(bytes);
    throw MemoryShortage(needed, usable);
  }
}

}  // namespace tavrin::pdf
