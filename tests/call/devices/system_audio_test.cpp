#include "call/devices/system_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/async/timing.hpp"
#include "tests/call/capture/fake_tools.hpp"
#include "tests/call/devices/scripted_adm.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using capture::test::FakeToolFolder;
using test::AdmFixture;
using test::ScriptedAdm;

// The tool time-out at a quarter of its real 2 s.
Timings quick_tools() {
  return timings().shrunk(4);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SystemAudioParsers, MuteAndVolume) {
  struct MuteCase {
    const char* text;
    std::optional<bool> muted;
  };
  for (const MuteCase& c : {MuteCase{"Mute: no\n", false}, MuteCase{"  Mute: yes  \n", true},
                            MuteCase{"Mute: maybe\n", std::nullopt},
                            MuteCase{"Muted: no\n", std::nullopt}, MuteCase{"", std::nullopt}}) {
    EXPECT_EQ(parse_source_mute(c.text), c.muted) << c.text;
  }

  struct VolumeCase {
    const char* text;
    std::optional<double> volume;
  };
  for (const VolumeCase& c : {
           VolumeCase{"Volume: front-left: 65536 / 100% / 0.00 dB,   front-right: 65536 / 100% / "
                      "0.00 dB\n",
                      1.0},
           VolumeCase{"Volume: mono: 98304 / 150% / 10.57 dB\n", 1.5},
           VolumeCase{"Volume: front-left: 39322 /  60% / -13.31 dB,   front-right: 26214 /  40% "
                      "/ -23.87 dB\r\n",
                      0.5},
           VolumeCase{"Volume: front-left: 39322 / -13.31 dB\n", std::nullopt},
           // Only the first Volume: line counts.
           VolumeCase{"  balance 0.00\n  Volume: mono: 1 / 20%\nVolume: mono: 1 / 90%\n", 0.2},
           VolumeCase{"Mute: no\n", std::nullopt},
       }) {
    const auto volume = parse_source_volume(c.text);
    ASSERT_EQ(volume.has_value(), c.volume.has_value()) << c.text;
    if (volume) EXPECT_DOUBLE_EQ(*volume, *c.volume) << c.text;
  }
}

TEST(SystemAudioParsers, SourceCardOfTheNamedSourceOnly) {
  const std::string list =
      "Source #1\n"
      "\tName: alsa_output.pci.monitor\n"
      "\tProperties:\n"
      "\t\talsa.card = \"0\"\n"
      "Source #2\n"
      "\tName: alsa_input.usb\n"
      "\tProperties:\n"
      "\t\tdevice.string = \"hw:1\"\n"
      "\t\talsa.card = \"1\"\n"
      "Source #3\n"
      "\tName: bluez_input\n"
      "\tProperties:\n"
      "\t\tdevice.string = \"x\"\n"
      "Source #4\n"
      "\tName: odd_input\n"
      "\t\talsa.card = \"one\"\n";
  EXPECT_EQ(find_source_card(list, "alsa_input.usb"), 1u);
  EXPECT_EQ(find_source_card(list, "alsa_output.pci.monitor"), 0u);
  EXPECT_EQ(find_source_card(list, "bluez_input"), std::nullopt) << "no property in its block";
  EXPECT_EQ(find_source_card(list, "odd_input"), std::nullopt) << "not a number";
  EXPECT_EQ(find_source_card(list, "missing"), std::nullopt);
  EXPECT_EQ(find_source_card("Name: a\nalsa.card = \"+7\"\n", "a"), 7u);
}

TEST(SystemAudioParsers, CaptureControlsWithASwitchOnly) {
  const std::string scontents =
      "Simple mixer control 'Master',0\n"
      "  Capabilities: pvolume pswitch\n"
      "  Front Left: Playback 50 [57%] [on]\n"
      "Simple mixer control 'Capture',0\n"
      "  Capabilities: cvolume cswitch\n"
      "  Front Left: Capture 40 [63%] [30.00dB] [off]\n"
      "  Front Right: Capture 40 [63%] [30.00dB] [off]\n"
      "Simple mixer control 'Mic Boost',0\n"
      "  Capabilities: cswitch-joined\n"
      "  Mono: Capture [off]\n"
      "  Front Right: Capture [on]\n"
      "Simple mixer control 'Input Source\n"
      "  Capabilities: cswitch\n";
  const std::vector<CaptureControl> expected = {
      {"Capture", false}, {"Mic Boost", true}, {"Input Source", false}};
  EXPECT_EQ(parse_capture_controls(scontents), expected);
  EXPECT_TRUE(parse_capture_controls("").empty());
}

TEST(AudioTools, OutputExitAndTimeOut) {
  FakeToolFolder tools(/*only=*/true);
  tools.write("pactl", "printf 'Mute: no\\n\\377'");
  tools.write("amixer", "echo partial; exit 3");
  tools.write("hangs", "echo started; exec sleep 30");
  tools.write("locked", "echo never", /*executable=*/false);

  EXPECT_EQ(run_audio_tool({"pactl", "get-source-mute"}), "Mute: no\n\xEF\xBF\xBD")
      << "invalid UTF-8 replaced";
  EXPECT_EQ(run_audio_tool({"amixer"}), std::nullopt) << "exit status 3";
  EXPECT_EQ(run_audio_tool({"locked"}), std::nullopt);
  EXPECT_EQ(run_audio_tool({"absent"}), std::nullopt);

  // It runs under the audio lock: killed at the time-out, no output kept.
  ScopedTimings quick(quick_tools());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_audio_tool({"hangs"}), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A control over a scripted module, with fake pactl and amixer that note
// their arguments in "calls".
// The tools get their real time-out here: a loaded machine may take a while
// to start a shell, and only the hanging tools need the shrunk one.
struct ControlFixture {
  FakeToolFolder tools{/*only=*/true};
  AdmFixture adm;
  SystemAudioControl control{adm.adm};

  ControlFixture() {
    // The module cannot answer on its own unless a test says so.
    adm.module->volume_available = false;
    adm.module->mute_available = false;
  }

  std::string note() const {
    return "echo \"$0 $*\" >> '" + (tools.dir() / "calls").string() + "'\n";
  }
  // pactl answering per sub-command; `cases` are sh case arms.
  void pactl(const std::string& cases) {
    tools.write("pactl", note() + "case \"$1\" in\n" + cases + "\n*) exit 1;;\nesac");
  }
  void amixer(const std::string& body) { tools.write("amixer", note() + body); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream lines(read_text(tools.dir() / "calls"));
    for (std::string line; std::getline(lines, line);) {
      out.push_back(line.substr(line.rfind('/') + 1));
    }
    return out;
  }
};

const char kSourceArms[] =
    "get-default-source) echo alsa_input.usb;;\n"
    "list) printf 'Source #2\\n\\tName: alsa_input.usb\\n\\t\\talsa.card = \"1\"\\n';;\n";

const char kCardOffOn[] =
    "if [ \"$3\" = scontents ]; then\n"
    "printf \"Simple mixer control 'Capture',0\\n  Capabilities: cswitch\\n  Mono: Capture [off]\\n"
    "Simple mixer control 'Aux',0\\n  Capabilities: cswitch\\n  Mono: Capture [off]\\n"
    "Simple mixer control 'Mic',0\\n  Capabilities: cswitch\\n  Mono: Capture [on]\\n\"\n"
    "fi";

TEST(SystemAudioControl, LayersFromTheModuleFirstThenTheTools) {
  ControlFixture f;
  f.adm.module->volume_available = true;
  f.adm.module->volume = 51;
  f.adm.module->mute_available = true;
  f.adm.module->muted = true;
  f.pactl(kSourceArms);
  f.amixer(kCardOffOn);

  MicLayerStates states = f.control.read_mic_layer_states();
  ASSERT_TRUE(states.volume.has_value());
  EXPECT_DOUBLE_EQ(*states.volume, 0.2);
  EXPECT_EQ(states.gain, kLayerBlocked) << "the gain can be raised";
  EXPECT_EQ(states.system, kLayerBlocked);
  EXPECT_EQ(states.card, kLayerBlocked) << "a capture switch is off";
  EXPECT_EQ(states.call, kLayerFine);
  const std::vector<std::string> tools = {"pactl get-default-source", "pactl list sources",
                                          "amixer -c 1 scontents"};
  EXPECT_EQ(f.calls(), tools) << "no pactl for what the module answered";
  EXPECT_EQ(f.control.system_mic_mute(), 1);

  // The module silent: pactl's answers.
  ControlFixture g;
  g.pactl(std::string(kSourceArms) +
          "get-source-mute) echo 'Mute: no';;\n"
          "get-source-volume) echo 'Volume: mono: 39322 /  60% / -13.31 dB';;\n"
          "--version) echo 'pactl 16.1';;\n");
  g.amixer(
      "[ \"$3\" = scontents ] && printf \"Simple mixer control 'Capture',0\\n"
      "  Capabilities: cswitch\\n  Mono: Capture [on]\\n\"");
  states = g.control.read_mic_layer_states();
  ASSERT_TRUE(states.volume.has_value());
  EXPECT_DOUBLE_EQ(*states.volume, 0.6);
  EXPECT_EQ(states.gain, kLayerBlocked);
  EXPECT_EQ(states.system, kLayerFine);
  EXPECT_EQ(states.card, kLayerFine);
  EXPECT_EQ(g.control.system_mic_mute(), 0);
}

TEST(SystemAudioControl, WithoutToolsEverythingIsUndetermined) {
  ControlFixture f;  // neither the module nor any tool answers
  const MicLayerStates states = f.control.read_mic_layer_states();
  EXPECT_EQ(states.volume, std::nullopt);
  EXPECT_EQ(states.gain, kLayerFine) << "no way to set the gain";
  EXPECT_EQ(states.system, kLayerUnknown);
  EXPECT_EQ(states.card, kLayerUnknown);
  EXPECT_EQ(f.control.system_mic_mute(), 2);
  EXPECT_EQ(f.control.mute_state(), std::nullopt);

  // A pactl that hangs is killed; the answer is still "cannot tell".
  {
    ScopedTimings quick(quick_tools());
    f.tools.write("pactl", "exec sleep 30");
    EXPECT_EQ(f.control.system_mic_mute(), 2);
  }

  EXPECT_FALSE(f.control.control_system_source_volume({MicRecoveryStep::Kind::EnableTrack}));
  EXPECT_FALSE(f.control.control_system_source_volume({MicRecoveryStep::Kind::CardSwitchOn}))
      << "no card";
}

TEST(SystemAudioControl, SystemUnmuteCountsOnlyASourceSeenUnmuted) {
  struct Case {
    const char* name;
    bool module_refuses;
    const char* set_mute;  // the set-source-mute arm's exit status
    const char* reads;     // what get-source-mute prints afterwards
    bool taken;
  };
  for (const Case& c : {
           Case{"pactl unmutes", true, "0", "Mute: no", true},
           Case{"module unmutes, pactl fails", false, "1", "Mute: no", true},
           Case{"still muted", false, "0", "Mute: yes", false},
           Case{"state cannot be told", false, "0", "Mute: maybe", false},
           Case{"both fail", true, "1", "Mute: no", false},
       }) {
    ControlFixture f;
    if (c.module_refuses) f.adm.module->codes["SetMicrophoneMute"] = -1;
    f.pactl(std::string("set-source-mute) exit ") + c.set_mute + ";;\nget-source-mute) echo '" +
            c.reads + "';;\n");
    EXPECT_EQ(f.control.control_system_source_volume({MicRecoveryStep::Kind::SystemUnmute}),
              c.taken)
        << c.name;
    const auto calls = f.calls();
    ASSERT_FALSE(calls.empty()) << c.name;
    EXPECT_EQ(calls.front(), "pactl set-source-mute @DEFAULT_SOURCE@ 0") << c.name;
    const auto module_calls = f.adm.module->calls();
    EXPECT_NE(std::ranges::find(module_calls, "SetMicrophoneMute(0)"), module_calls.end());
  }
}

TEST(SystemAudioControl, CardSwitchOnStopsAtTheFirstRefusal) {
  ControlFixture f;
  f.pactl(kSourceArms);
  f.amixer(std::string(kCardOffOn) +
           "\n[ \"$3\" = sset ] && [ \"$4\" = Capture ] && exit 1\nexit 0");
  EXPECT_FALSE(f.control.control_system_source_volume({MicRecoveryStep::Kind::CardSwitchOn}));
  std::vector<std::string> expected = {"pactl get-default-source", "pactl list sources",
                                       "amixer -c 1 scontents", "amixer -c 1 sset Capture cap"};
  EXPECT_EQ(f.calls(), expected) << "Aux is left alone";

  ControlFixture g;
  g.pactl(kSourceArms);
  g.amixer(kCardOffOn);
  EXPECT_TRUE(g.control.control_system_source_volume({MicRecoveryStep::Kind::CardSwitchOn}));
  expected = {"pactl get-default-source", "pactl list sources", "amixer -c 1 scontents",
              "amixer -c 1 sset Capture cap", "amixer -c 1 sset Aux cap"};
  EXPECT_EQ(g.calls(), expected) << "only the switches that are off";

  ControlFixture h;
  h.pactl(kSourceArms);
  h.amixer(
      "[ \"$3\" = scontents ] && printf \"Simple mixer control 'Capture',0\\n"
      "  Capabilities: cswitch\\n  Mono: Capture [on]\\n\"");
  EXPECT_TRUE(h.control.control_system_source_volume({MicRecoveryStep::Kind::CardSwitchOn}));
  EXPECT_EQ(h.calls().size(), 3u) << "nothing to switch";
}

TEST(SystemAudioControl, SetGainFallsBackToPactlPercent) {
  ControlFixture f;
  f.adm.module->volume_available = true;
  f.pactl("set-source-volume) exit 0;;\n");
  EXPECT_TRUE(f.control.control_system_source_volume({MicRecoveryStep::Kind::SetGain, 0.7}));
  EXPECT_TRUE(f.calls().empty()) << "the module set it";
  EXPECT_EQ(f.adm.module->volume_set, 179u);

  f.adm.module->codes["SetMicrophoneVolume"] = -1;
  EXPECT_TRUE(f.control.control_system_source_volume({MicRecoveryStep::Kind::SetGain, 0.7}));
  EXPECT_TRUE(f.control.control_system_source_volume({MicRecoveryStep::Kind::SetGain, -0.3}));
  EXPECT_TRUE(f.control.control_system_source_volume({MicRecoveryStep::Kind::SetGain, 0.005}));
  const std::vector<std::string> expected = {"pactl set-source-volume @DEFAULT_SOURCE@ 70%",
                                             "pactl set-source-volume @DEFAULT_SOURCE@ 0%",
                                             "pactl set-source-volume @DEFAULT_SOURCE@ 1%"};
  EXPECT_EQ(f.calls(), expected);

  f.pactl("");
  EXPECT_FALSE(f.control.control_system_source_volume({MicRecoveryStep::Kind::SetGain, 0.7}));
}

void list_three_inputs(ScriptedAdm& module) {
  module.recording_count = 3;
  module.recording_names[0] = {0, "Built-in Audio", "alsa:0"};
  module.recording_names[1] = {0, "Monitor of Built-in Audio", "alsa:0.monitor"};
  module.recording_names[2] = {0, "USB Microphone", "usb:2"};
}

TEST(SystemAudioControl, RestartChoosesTheInput) {
  ControlFixture f;
  list_three_inputs(*f.adm.module);

  auto other = f.control.restart_mic_recording(2);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(*other, "USB Microphone") << "not index 0, not a monitor";
  EXPECT_EQ(f.control.recording_device_name(), "USB Microphone");
  auto again = f.control.restart_mic_recording(2);
  EXPECT_EQ(again, std::unexpected(std::string("no other input"))) << "the current one is skipped";

  EXPECT_EQ(f.control.restart_mic_recording(1), "Built-in Audio") << "no preferred microphone";
  EXPECT_EQ(f.control.restart_mic_recording(0), "Built-in Audio");

  // A preferred name matches after trimming and case folding, and is what a
  // restart on the default comes back to.
  ASSERT_TRUE(f.control.set_preferred_mic(std::string("  usb microphone ")).has_value());
  EXPECT_EQ(f.control.recording_device_name(), "USB Microphone");
  EXPECT_EQ(f.control.restart_mic_recording(0), "USB Microphone");
  EXPECT_EQ(f.control.restart_mic_recording(1), "USB Microphone");
  EXPECT_EQ(f.control.set_preferred_mic(std::string("Headset")),
            std::unexpected(std::string("no microphone called Headset")));
  EXPECT_EQ(f.control.set_preferred_mic(std::string("Monitor of Built-in Audio")),
            std::unexpected(std::string("no microphone called Monitor of Built-in Audio")))
      << "monitors are not microphones";
  EXPECT_EQ(f.control.recording_device_name(), "USB Microphone") << "a failure changes nothing";

  ASSERT_TRUE(f.control.set_preferred_mic(std::nullopt).has_value());
  EXPECT_EQ(f.control.restart_mic_recording(1), "Built-in Audio");

  // A module refusal is passed on and keeps the current device.
  f.adm.module->codes["StartRecording"] = -5;
  EXPECT_EQ(f.control.restart_mic_recording(2),
            std::unexpected(std::string("StartRecording failed: -5")));
  EXPECT_EQ(f.control.recording_device_name(), "Built-in Audio");
  f.adm.expect_on_thread();

  ControlFixture lone;
  lone.adm.module->recording_count = 1;
  lone.adm.module->recording_names[0] = {0, "Built-in Audio", "alsa:0"};
  EXPECT_EQ(lone.control.restart_mic_recording(2), std::unexpected(std::string("no other input")));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
