// Replays a fuzz target's stored inputs (seeds and regressions) without
// libFuzzer, so the normal build checks them in ctest.
//   fuzz_<name>_replay [-rss_limit_mb=N] [-malloc_limit_mb=N] <dir>...
// The limits are the fuzz run's, as libFuzzer reads them: an input that
// allocates more than the malloc limit at once, or takes the process's peak
// past the RSS limit, fails the replay as it fails the run. Without them a
// regression of an out-of-memory finding would replay green.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// 0: no limit. Set before the first input, read by the allocation check.
std::size_t g_malloc_limit_bytes = 0;
const char* g_input = "";

[[noreturn]] void allocation_past_limit(std::size_t size) {
  // No allocation here: the allocator is what called.
  char line[512];
  const int n = std::snprintf(line, sizeof line,
                              "replay %s: out of memory: an allocation of %zu bytes, more than "
                              "-malloc_limit_mb=%zu\n",
                              g_input, size, g_malloc_limit_bytes >> 20);
  if (n > 0) (void)!::write(STDERR_FILENO, line, std::min<std::size_t>(n, sizeof line - 1));
  ::_exit(1);
}

inline void check_allocation(std::size_t size) {
  if (g_malloc_limit_bytes != 0 && size > g_malloc_limit_bytes) allocation_past_limit(size);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_REPLAY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_REPLAY_SANITIZED 1
#endif
#endif

#ifdef TAVRIN_REPLAY_SANITIZED
// The sanitizer owns malloc; it calls these hooks on every allocation, as it
// does for libFuzzer's own limit.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void*, std::size_t size) {
  check_allocation(size);
}
void on_free(const volatile void*) {}
void watch_allocations() {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}
}  // namespace
#else
// glibc's allocator behind a size check. The libraries the target calls
// (libpng, libjpeg, libstdc++'s operator new) bind to these.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) noexcept {
  check_allocation(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  // An overflowing product is glibc's to refuse.
  if (size == 0 || count <= SIZE_MAX / size) check_allocation(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  check_allocation(size);
  return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  check_allocation(size);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  check_allocation(size);
  void* p = __libc_memalign(alignment, size);
  if (!p && size != 0) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {
void watch_allocations() {}
}  // namespace
#endif

namespace {

// The value of -<name>=N in megabytes, if the argument is that flag.
bool megabytes_flag(std::string_view arg, std::string_view name, std::size_t& out) {
  const std::string prefix = "-" + std::string(name) + "=";
  if (!arg.starts_with(prefix)) return false;
  out = std::strtoull(std::string(arg.substr(prefix.size())).c_str(), nullptr, 10);
  return true;
}

std::size_t peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) / 1024;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  std::size_t rss_limit_mb = 0, malloc_limit_mb = 0;
  bool malloc_limit_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (megabytes_flag(arg, "rss_limit_mb", rss_limit_mb)) continue;
    if (megabytes_flag(arg, "malloc_limit_mb", malloc_limit_mb)) {
      malloc_limit_given = true;
      continue;
    }
    std::filesystem::path dir(arg);
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
      if (entry.is_regular_file() && entry.path().filename() != ".keep")
        inputs.push_back(entry.path());
  }
  // As libFuzzer: the malloc limit is the RSS limit unless given.
  if (!malloc_limit_given) malloc_limit_mb = rss_limit_mb;
  // A fixed order, so a failure names the same input every run.
  std::sort(inputs.begin(), inputs.end());
  std::vector<std::string> names;
  for (const auto& path : inputs) names.push_back(path.string());
  watch_allocations();
  for (const std::string& name : names) {
    std::ifstream in(name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay %s\n", name.c_str());
    g_input = name.c_str();
    g_malloc_limit_bytes = malloc_limit_mb << 20;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    g_malloc_limit_bytes = 0;
    if (rss_limit_mb != 0 && peak_rss_mb() > rss_limit_mb) {
      std::fprintf(stderr,
                   "replay %s: out of memory: a peak of %zu MB, more than -rss_limit_mb=%zu\n",
                   name.c_str(), peak_rss_mb(), rss_limit_mb);
      return 1;
    }
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}
