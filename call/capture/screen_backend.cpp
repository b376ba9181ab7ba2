#include "call/capture/screen_backend.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "base/log/log.hpp"
#include "base/result.hpp"
#include "call/capture/portal.hpp"

namespace tavrin::call::capture {

namespace {

constexpr std::string_view kTarget = "tavrin_call::screen_linux";
struct VariantRelease {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantRelease>;

// Monitor (1) and window (2); other source bits mean nothing to us.
constexpr std::uint32_t kUsableSourceTypes = 3;

Result<std::uint32_t> read_portal_source_types(const std::optional<std::string>& bus_address) {
  auto connection = open_session_bus(bus_address);
  if (!connection) return std::unexpected(connection.error());
  auto proxy = portal_proxy(connection->get(), kPortalPath, kScreenCastInterface);
  if (!proxy) return std::unexpected(proxy.error());
  return read_portal_u32_property(*proxy, "AvailableSourceTypes");
}

bool env_is_set(const ScreenProbeInputs& inputs, std::string_view name) {
  if (!inputs.env) return false;
  auto value = inputs.env(name);
  return value && !value->empty();
}

std::string_view backend_name(std::optional<ScreenBackend> backend) {
  if (!backend) return "none";
  return *backend == ScreenBackend::Portal ? "Portal" : "X11";
}

std::string screen_tail(std::uint64_t width, std::uint64_t height) {
  return "videoconvert ! videoscale add-borders=true ! video/x-raw,format=I420,width=" +
         std::to_string(width) + ",height=" + std::to_string(height) +
         ",pixel-aspect-ratio=1/1 ! fdsink fd=1";
}

std::uint64_t even_at_least_two(std::uint64_t side) {
  side -= side % 2;
  return side < 2 ? 2 : side;
}

std::optional<ScreenSize> read_stream_size(GVariant* properties) {
  Variant size(g_variant_lookup_value(properties, "size", nullptr));
  if (!size || !g_variant_type_is_tuple(g_variant_get_type(size.get())) ||
      g_variant_n_children(size.get()) < 2) {
    return std::nullopt;
  }
  Variant width(g_variant_get_child_value(size.get(), 0));
  Variant height(g_variant_get_child_value(size.get(), 1));
  if (!g_variant_is_of_type(width.get(), G_VARIANT_TYPE_INT32) ||
      !g_variant_is_of_type(height.get(), G_VARIANT_TYPE_INT32)) {
    return std::nullopt;
  }
  const std::int32_t w = g_variant_get_int32(width.get());
  const std::int32_t h = g_variant_get_int32(height.get());
  if (w <= 0 || h <= 0) return std::nullopt;
  return ScreenSize{static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)};
}

}  // namespace

std::uint8_t screen_backend_byte(std::optional<ScreenBackend> backend) {
  return backend ? static_cast<std::uint8_t>(*backend) : kScreenBackendNone;
}

ScreenProbeInputs process_screen_probe_inputs() {
  ScreenProbeInputs inputs;
  inputs.env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return inputs;
}

std::optional<ScreenBackend> detect_screen_backend(const ScreenProbeInputs& inputs) {
  std::uint32_t source_types = 0;
  if (auto read = read_portal_source_types(inputs.bus_address)) {
    source_types = *read;
  } else {
    const std::string error = read.error().chain_text();
    log::event(log::Level::Info, kTarget, "screen share: no ScreenCast portal", {{"error", error}});
  }
  const bool wayland = env_is_set(inputs, "WAYLAND_DISPLAY");
  const bool display = env_is_set(inputs, "DISPLAY");

  std::optional<ScreenBackend> chosen;
  if ((source_types & kUsableSourceTypes) != 0) {
    chosen = ScreenBackend::Portal;
  } else if (wayland || !display) {
    chosen = std::nullopt;
  } else {
    chosen = ScreenBackend::X11;
  }
  const std::string types_text = std::to_string(source_types);
  log::event(log::Level::Info, kTarget, "screen share: backend",
             {{"chosen", backend_name(chosen)}, {"portal_types", types_text}});
  return chosen;
}

std::optional<ScreenBackend> detect_screen_backend() {
  return detect_screen_backend(process_screen_probe_inputs());
}

std::uint8_t ScreenBackendCell::get() {
  std::call_once(once_,
                 [this] { byte_.store(screen_backend_byte(probe_()), std::memory_order_release); });
  return byte_.load(std::memory_order_acquire);
}

namespace {

// Never destroyed: the start-up probe thread may still be inside it at exit.
ScreenBackendCell& process_cell() {
  static ScreenBackendCell& cell = *new ScreenBackendCell([] { return detect_screen_backend(); });
  return cell;
}

}  // namespace

std::uint8_t screen_share_backend() {
  return process_cell().get();
}

std::uint8_t probed_screen_share_backend() {
  return process_cell().peek();
}

std::string portal_handle_token(std::string_view prefix, std::uint32_t pid,
                                std::atomic<std::uint32_t>& counter) {
  const std::uint32_t taken = counter.fetch_add(1, std::memory_order_relaxed);
  std::string token = "tavrin_";
  token.append(prefix);
  token += '_';
  token += std::to_string(pid);
  token += '_';
  token += std::to_string(taken);
  return token;
}

std::string portal_handle_token(std::string_view prefix) {
  static std::atomic<std::uint32_t> counter{0};
  return portal_handle_token(prefix, static_cast<std::uint32_t>(::getpid()), counter);
}

std::string x11_screen_pipeline(std::uint64_t width, std::uint64_t height) {
  return "ximagesrc use-damage=false show-pointer=true ! video/x-raw,framerate=" +
         std::to_string(kScreenFrameRate) + "/1 ! " + screen_tail(width, height);
}

std::string portal_screen_pipeline(std::uint32_t node_id, std::uint64_t width,
                                   std::uint64_t height) {
  return "pipewiresrc fd=" + std::to_string(kPipeWireChildFd) + " path=" + std::to_string(node_id) +
         " always-copy=true keepalive-time=1000 ! videorate drop-only=true max-rate=" +
         std::to_string(kScreenFrameRate) + " ! " + screen_tail(width, height);
}

std::optional<PortalStream> first_portal_stream(GVariant* streams) {
  if (streams == nullptr || !g_variant_is_of_type(streams, G_VARIANT_TYPE("a(ua{sv})")) ||
      g_variant_n_children(streams) == 0) {
    return std::nullopt;
  }
  Variant entry(g_variant_get_child_value(streams, 0));
  Variant node(g_variant_get_child_value(entry.get(), 0));
  Variant properties(g_variant_get_child_value(entry.get(), 1));
  return PortalStream{g_variant_get_uint32(node.get()), read_stream_size(properties.get())};
}

ScreenSize fit_screen_size(std::optional<ScreenSize> stream_size) {
  if (!stream_size || stream_size->width == 0 || stream_size->height == 0) {
    return {kScreenBoxWidth, kScreenBoxHeight};
  }
  using Wide = unsigned __int128;
  const Wide w = stream_size->width;
  const Wide h = stream_size->height;
  const Wide box_w = w >= h ? kScreenBoxWidth : kScreenBoxHeight;
  const Wide box_h = w >= h ? kScreenBoxHeight : kScreenBoxWidth;
  // The scale as an exact fraction, so a side that should fill the box does
  // so exactly (floating point can land a hair below and lose two pixels).
  Wide numerator = box_w;
  Wide denominator = w;
  if (box_h * w < box_w * h) {
    numerator = box_h;
    denominator = h;
  }
  if (numerator >= denominator) numerator = denominator = 1;
  return {even_at_least_two(static_cast<std::uint64_t>(w * numerator / denominator)),
          even_at_least_two(static_cast<std::uint64_t>(h * numerator / denominator))};
}

}  // namespace tavrin::call::capture
