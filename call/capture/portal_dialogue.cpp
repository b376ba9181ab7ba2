#include "call/capture/portal_dialogue.hpp"

#include <gio/gio.h>

#include <string>
#include <utility>

#include "base/log/log.hpp"

namespace tavrin::call::capture {

namespace {

constexpr std::string_view kDialogueTarget = "tavrin_call::screen_linux";
constexpr std::uint32_t kMonitorAndWindow = 3;
constexpr std::uint32_t kCursorEmbedded = 2;

bool called_off(const ScreenStartInputs& inputs) {
  return inputs.cancel != nullptr && inputs.cancel->cancelled();
}

GVariant* options_with_token(const std::string& token,
                             void (*more)(GVariantBuilder*, const void*) = nullptr,
                             const void* more_data = nullptr) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (more != nullptr) more(&options, more_data);
  return g_variant_builder_end(&options);
}

std::string size_text(const ScreenSize& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// The "session_handle" of CreateSession's results: a string that must be an
// object path.
Result<std::string> read_session_handle(const PortalResults& results) {
  GVariant* value = g_variant_lookup_value(results.get(), "session_handle", nullptr);
  if (value == nullptr) return std::unexpected(Error("CreateSession: no session handle"));
  const VariantRef owned(value);
  g_variant_unref(value);
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    return std::unexpected(Error("CreateSession: no session handle"));
  }
  std::string handle = g_variant_get_string(value, nullptr);
  if (!g_variant_is_object_path(handle.c_str())) {
    return std::unexpected(Error("invalid object path: " + handle));
  }
  return handle;
}

}  // namespace

Result<std::optional<PortalGrant>> run_portal_dialogue(const ScreenStartInputs& inputs) {
  auto connection = open_session_bus(inputs.bus_address);
  if (!connection) return std::unexpected(connection.error());
  const BusConnection bus = std::move(*connection);
  auto screencast = portal_proxy(bus.get(), kPortalPath, kScreenCastInterface);
  if (!screencast) return std::unexpected(screencast.error());
  auto types = read_portal_u32_property(*screencast, "AvailableSourceTypes");
  if (!types) return std::unexpected(types.error());
  const std::uint32_t source_types = *types & kMonitorAndWindow;
  const auto cursor_modes = read_portal_u32_property(*screencast, "AvailableCursorModes");
  const bool embed_cursor = cursor_modes && (*cursor_modes & kCursorEmbedded) != 0;

  if (called_off(inputs)) return std::nullopt;
  const std::string create_token = portal_handle_token("create");
  const std::string session_token = portal_handle_token("session");
  auto created = portal_create_session(
      bus.get(),
      options_with_token(
          create_token,
          [](GVariantBuilder* options, const void* token) {
            g_variant_builder_add(
                options, "{sv}", "session_handle_token",
                g_variant_new_string(static_cast<const std::string*>(token)->c_str()));
          },
          &session_token),
      create_token, inputs.cancel);
  if (!created) return std::unexpected(created.error());
  if (!*created) return std::nullopt;
  auto handle = read_session_handle(**created);
  if (!handle) return std::unexpected(handle.error());

  // From here every way out but the grant closes the session.
  PortalSession session(bus, *handle);

  if (called_off(inputs)) return std::nullopt;
  struct SelectOptions {
    std::uint32_t types;
    bool embed_cursor;
  } select{source_types, embed_cursor};
  const std::string select_token = portal_handle_token("select");
  auto selected = portal_select_sources(
      bus.get(), session.handle(),
      options_with_token(
          select_token,
          [](GVariantBuilder* options, const void* data) {
            const auto* chosen = static_cast<const SelectOptions*>(data);
            g_variant_builder_add(options, "{sv}", "types", g_variant_new_uint32(chosen->types));
            g_variant_builder_add(options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
            if (chosen->embed_cursor) {
              g_variant_builder_add(options, "{sv}", "cursor_mode",
                                    g_variant_new_uint32(kCursorEmbedded));
            }
          },
          &select),
      select_token, inputs.cancel);
  if (!selected) return std::unexpected(selected.error());
  if (!*selected) return std::nullopt;

  if (called_off(inputs)) return std::nullopt;
  const std::string start_token = portal_handle_token("start");
  auto started = portal_start_screencast(
      bus.get(), session.handle(), "", options_with_token(start_token), start_token, inputs.cancel);
  if (!started) return std::unexpected(started.error());
  if (!*started) return std::nullopt;
  GVariant* streams = g_variant_lookup_value((*started)->get(), "streams", nullptr);
  const VariantRef owned_streams(streams);
  if (streams != nullptr) g_variant_unref(streams);
  const auto stream = first_portal_stream(streams);
  if (!stream) return std::unexpected(Error("Start: no stream"));

  if (called_off(inputs)) return std::nullopt;
  auto remote = portal_open_pipewire_remote(*screencast, session.handle());
  if (!remote) return std::unexpected(remote.error().context("ScreenCast.OpenPipeWireRemote"));

  const ScreenSize size = fit_screen_size(stream->size);
  const std::string node_text = std::to_string(stream->node_id);
  const std::string reported = stream->size ? size_text(*stream->size) : std::string("none");
  const std::string sent = size_text(size);
  log::event(log::Level::Info, kDialogueTarget, "screen share: the portal granted a stream",
             {{"node", node_text}, {"size", reported}, {"sent", sent}});
  return std::optional<PortalGrant>(
      PortalGrant{std::move(session), std::move(*remote), stream->node_id, stream->size, size});
}

}  // namespace tavrin::call::capture
