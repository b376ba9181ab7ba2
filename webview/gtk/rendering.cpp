#include "webview/gtk/rendering.hpp"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/log/log.hpp"

namespace tavrin::webview::gtk {
namespace {

std::optional<std::string> rendering_variable(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// As Mesa reads its boolean switches: anything else leaves the default.
bool mesa_switch_on(const std::optional<std::string>& value) {
  if (!value) return false;
  const char* v = value->c_str();
  return std::strcmp(v, "1") == 0 || ::strcasecmp(v, "true") == 0 || ::strcasecmp(v, "y") == 0 ||
         ::strcasecmp(v, "yes") == 0;
}

}  // namespace

RenderingChoice choose_rendering(const RenderingFacts& facts) {
  const std::string cpu_name = kCpuPaintingVariable;
  // The user's word stands, read as the engine reads it.
  if (facts.cpu_painting)
    return {*facts.cpu_painting != "0", false, cpu_name + "=" + *facts.cpu_painting + " was given"};
  if (facts.gpu_threads)
    return {false, false, "WEBKIT_SKIA_GPU_PAINTING_THREADS=" + *facts.gpu_threads + " was given"};
  if (mesa_switch_on(facts.software_gl))
    return {
        true, true,
        "LIBGL_ALWAYS_SOFTWARE=" + *facts.software_gl +
            " puts GL on Mesa's software rasterizer, where the engine's GPU painting can crash"};
  if (!facts.gpu_render_node)
    return {true, true,
            "no GPU render node (/dev/dri/renderD*) to open: GL would be Mesa's software "
            "rasterizer, where the engine's GPU painting can crash"};
  return {false, false, "a GPU render node: " + *facts.gpu_render_node};
}

RenderingFacts read_rendering_facts(const std::filesystem::path& dri, const EnvLookup& env) {
  RenderingFacts facts;
  facts.cpu_painting = rendering_variable(env, kCpuPaintingVariable);
  facts.gpu_threads = rendering_variable(env, "WEBKIT_SKIA_GPU_PAINTING_THREADS");
  facts.software_gl = rendering_variable(env, "LIBGL_ALWAYS_SOFTWARE");
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("renderD")) continue;
    // One the user may not open is none: the engine would fall back to software.
    if (::access(it->path().c_str(), R_OK | W_OK) != 0) continue;
    // The lowest, so the log names the same node each time.
    if (!facts.gpu_render_node || it->path().string() < *facts.gpu_render_node)
      facts.gpu_render_node = it->path().string();
  }
  return facts;
}

bool choose_page_rendering() {
  const RenderingChoice choice = choose_rendering(
      read_rendering_facts("/dev/dri", [](const char* n) { return std::getenv(n); }));
  if (choice.set_variable) ::setenv(kCpuPaintingVariable, "1", 0);
  log::event(log::Level::Info, "webview::rendering",
             choice.cpu ? "the pages paint on the CPU" : "the pages paint on the GPU",
             {{"why", choice.why}});
  return choice.set_variable;
}

}  // namespace tavrin::webview::gtk
