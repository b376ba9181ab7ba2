// How the pages' web processes paint: with Skia on the GPU, the engine's
// default, or on the CPU. Where their GL would be Mesa's software rasterizer
// (no GPU: a VM, a remote desktop, Xvfb) the app has them paint on the CPU:
// Skia's GPU painting threads crashed there now and then, taking the page
// with them. Needs no display, so it builds into the framework's core.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrin::webview::gtk {

// The engine reads this in each web process it starts: set and not "0",
// the pages paint on the CPU.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// What the choice is made from.
struct RenderingFacts {
  // As the environment gives them; nullopt when unset.
  std::optional<std::string> cpu_painting;     // kCpuPaintingVariable
  std::optional<std::string> gpu_threads;      // WEBKIT_SKIA_GPU_PAINTING_THREADS
  std::optional<std::string> software_gl;      // LIBGL_ALWAYS_SOFTWARE, Mesa's switch
  std::optional<std::string> gpu_render_node;  // a /dev/dri/renderD* this user can open
};

struct RenderingChoice {
  bool cpu = false;           // the pages paint on the CPU
  bool set_variable = false;  // the app sets kCpuPaintingVariable=1 for that
  std::string why;
};

RenderingChoice choose_rendering(const RenderingFacts& facts);

// `env` looks a variable up (nullptr: unset); `dri` is where the render
// nodes are (/dev/dri).
using EnvLookup = std::function<const char*(const char* name)>;
RenderingFacts read_rendering_facts(const std::filesystem::path& dri, const EnvLookup& env);

// Reads this machine's facts, sets the variable when the choice asks for it
// and logs the choice; whether it set it. Before the web context is created:
// its web processes inherit the environment they read it from. A few system
// calls.
bool choose_page_rendering();

}  // namespace tavrin::webview::gtk
