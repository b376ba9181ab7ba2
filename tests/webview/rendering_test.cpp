#include "webview/gtk/rendering.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tests/app/shell/temp_dir.hpp"

namespace tavrin::webview::gtk {
namespace {
namespace TAVRIN_UNITY_ID {

using std::nullopt;

struct Row {
  const char* what;
  RenderingFacts facts;
  bool cpu;
  bool set_variable;
};

// The engine's GPU painting where there is a GPU, the CPU where GL would be
// software, and never a change to what the user set, read as the engine reads it.
TEST(Rendering, PaintsOnTheCpuWhereGlWouldBeSoftwareAndKeepsWhatTheUserSet) {
  const std::string node = "/dev/dri/renderD128";
  const Row rows[] = {
      {"a render node", {nullopt, nullopt, nullopt, node}, false, false},
      {"no render node", {nullopt, nullopt, nullopt, nullopt}, true, true},
      {"Mesa told to use software", {nullopt, nullopt, "1", node}, true, true},
      {"Mesa's switch as Mesa reads it", {nullopt, nullopt, "Yes", node}, true, true},
      {"Mesa's switch off", {nullopt, nullopt, "0", node}, false, false},
      {"Mesa's switch not a boolean", {nullopt, nullopt, "maybe", node}, false, false},
      {"the user's CPU painting", {"1", nullopt, nullopt, node}, true, false},
      {"the user's GPU painting", {"0", nullopt, nullopt, nullopt}, false, false},
      {"empty is CPU to the engine", {"", nullopt, nullopt, nullopt}, true, false},
      {"the user's GPU threads", {nullopt, "2", nullopt, nullopt}, false, false},
      {"the user's word before Mesa's", {"0", nullopt, "1", nullopt}, false, false},
  };
  for (const Row& row : rows) {
    const RenderingChoice choice = choose_rendering(row.facts);
    EXPECT_EQ(choice.cpu, row.cpu) << row.what;
    EXPECT_EQ(choice.set_variable, row.set_variable) << row.what;
    EXPECT_FALSE(choice.why.empty()) << row.what;
  }
  EXPECT_NE(choose_rendering(rows[0].facts).why.find(node), std::string::npos);
}

// The facts come from the environment given and from the render nodes in the
// folder given, not from other device files.
TEST(Rendering, ReadsTheVariablesGivenAndOnlyRenderNodes) {
  shell::test::TempDir dir;
  const std::map<std::string, std::string> env = {{"WEBKIT_SKIA_GPU_PAINTING_THREADS", "3"},
                                                  {"LIBGL_ALWAYS_SOFTWARE", "true"}};
  const EnvLookup lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };

  RenderingFacts none = read_rendering_facts(dir.path / "absent", lookup);
  EXPECT_EQ(none.cpu_painting, nullopt);
  EXPECT_EQ(none.gpu_threads, "3");
  EXPECT_EQ(none.software_gl, "true");
  EXPECT_EQ(none.gpu_render_node, nullopt);

  std::ofstream(dir.path / "card0");
  EXPECT_EQ(read_rendering_facts(dir.path, lookup).gpu_render_node, nullopt);

  std::ofstream(dir.path / "renderD129");
  std::ofstream(dir.path / "renderD128");
  EXPECT_EQ(read_rendering_facts(dir.path, lookup).gpu_render_node,
            (dir.path / "renderD128").string());
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::webview::gtk
