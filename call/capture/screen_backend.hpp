// Which way this desktop lets a call share the screen (the desktop's
// ScreenCast portal, or the X11 display), decided once per process, plus the
// small pure pieces of a screen-share start: request tokens, the capture
// pipeline texts, the first granted stream and the frame size.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GVariant GVariant;

namespace tavrin::call::capture {

enum class ScreenBackend : std::uint8_t { Portal, X11 };

// The byte form of an optional backend: 0 Portal, 1 X11, 2 none, and 255
// while the probe has not completed (never stored).
inline constexpr std::uint8_t kScreenBackendNone = 2;
inline constexpr std::uint8_t kScreenBackendPending = 255;

std::uint8_t screen_backend_byte(std::optional<ScreenBackend> backend);

// What a probe looks at. Tests hand in their own environment and a private bus.
struct ScreenProbeInputs {
  // Value of an environment variable, absent when unset.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // D-Bus address to use as the session bus; absent: the session bus GIO finds.
  std::optional<std::string> bus_address;
};

// The process environment and the process's session bus.
ScreenProbeInputs process_screen_probe_inputs();

// The probe itself: asks the portal for its source types, reads WAYLAND_DISPLAY
// and DISPLAY, logs the choice. Blocks on D-Bus.
std::optional<ScreenBackend> detect_screen_backend(const ScreenProbeInputs& inputs);
// The probe on the process's own inputs; the process cell runs it.
std::optional<ScreenBackend> detect_screen_backend();

// A cell filled once by its probe: the first caller of get() runs it, callers
// arriving meanwhile wait for that run, later callers read the kept byte.
class ScreenBackendCell {
 public:
  using Probe = std::function<std::optional<ScreenBackend>()>;
  explicit ScreenBackendCell(Probe probe) : probe_(std::move(probe)) {}
  ScreenBackendCell(const ScreenBackendCell&) = delete;
  ScreenBackendCell& operator=(const ScreenBackendCell&) = delete;

  // 0, 1 or 2; runs or waits for the probe when needed.
  std::uint8_t get();
  // 0, 1 or 2 once filled, 255 before; never waits.
  std::uint8_t peek() const noexcept { return byte_.load(std::memory_order_acquire); }

 private:
  Probe probe_;
  std::once_flag once_;
  std::atomic<std::uint8_t> byte_{kScreenBackendPending};
};

// The process-wide cell, probed with detect_screen_backend().
std::uint8_t screen_share_backend();
std::uint8_t probed_screen_share_backend();

// "tavrin_<prefix>_<pid>_<counter>", the counter being process-wide and
// wrapping at 2^32. Prefixes are "create", "session", "select" and "start".
std::string portal_handle_token(std::string_view prefix);
// The same form with the process id and counter given.
std::string portal_handle_token(std::string_view prefix, std::uint32_t pid,
                                std::atomic<std::uint32_t>& counter);

inline constexpr std::uint32_t kScreenFrameRate = 15;
// The X11 path always captures this size; it is also the landscape bounding
// box of portal streams.
inline constexpr std::uint64_t kScreenBoxWidth = 1920;
inline constexpr std::uint64_t kScreenBoxHeight = 1080;
// Where the capture child finds the PipeWire descriptor.
inline constexpr int kPipeWireChildFd = 3;

std::string x11_screen_pipeline(std::uint64_t width, std::uint64_t height);
std::string portal_screen_pipeline(std::uint32_t node_id, std::uint64_t width,
                                   std::uint64_t height);

struct ScreenSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

struct PortalStream {
  std::uint32_t node_id = 0;
  // Present only when the "size" property starts with two positive 32-bit
  // integers.
  std::optional<ScreenSize> size;
  friend bool operator==(const PortalStream&, const PortalStream&) = default;
};

// The first entry of a "streams" value (a(ua{sv})). Null, a value of another
// form and an empty list all give none.
std::optional<PortalStream> first_portal_stream(GVariant* streams);

// The frame size to ask of the capture: 1920 by 1080 without a size; else the
// stream scaled down (never up) into a 1920 by 1080 box (1080 by 1920 for a
// portrait stream), each side even and at least 2.
ScreenSize fit_screen_size(std::optional<ScreenSize> stream_size);

}  // namespace tavrin::call::capture
