#include "app/shell/page_events.hpp"

#include "app/shell/helpers.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"

namespace tavrin::shell {
namespace {

constexpr std::string_view kEventsTarget = "tavrin_lib";

// The final component of a path text; none for a root or a final "..".
std::optional<std::string_view> final_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".." || name == ".") return std::nullopt;
  return name;
}

}  // namespace

void bring_main_window_forward(AppPort& app) {
  if (!app.has_window(kMainWindow)) return;
  (void)app.window(kMainWindow, WindowOp::Show);
  (void)app.window(kMainWindow, WindowOp::Focus);
}

namespace {

Result<void> emit_as(AppPort& app, std::string_view event, const json::Value& payload,
                     std::string_view kept_as) {
  return kept_as.empty() ? app.emit(event, payload) : app.emit_kept(event, payload, kept_as);
}

}  // namespace

void emit_logged(AppPort& app, std::string_view event, const json::Value& payload,
                 std::string_view kept_as) {
  if (auto sent = emit_as(app, event, payload, kept_as); !sent)
    log::event(log::Level::Warn, kEventsTarget,
               "Failed to emit " + std::string(event) + ": " + sent.error().chain_text());
}

void emit_sp_auth_request_received(AppPort& app, std::string_view link, std::string_view kept_as) {
  emit_logged(app, "sp-auth-request-received", sp_auth_link_payload(link), kept_as);
}
void emit_enroll_link_received(AppPort& app, std::string_view link, std::string_view kept_as) {
  emit_logged(app, "enroll-link-received", link_event_payload(link), kept_as);
}
void emit_channel_link_received(AppPort& app, std::string_view link, std::string_view kept_as) {
  emit_logged(app, "channel-link-received", link_event_payload(link), kept_as);
}
void emit_invite_link_received(AppPort& app, std::string_view link, std::string_view kept_as) {
  emit_logged(app, "invite-link-received", link_event_payload(link), kept_as);
}

void emit_ics_file_opened(AppPort& app, std::string_view path) {
  bring_main_window_forward(app);
  // The caller is the GUI thread for a later launch; the file may be slow.
  app.spawn_blocking([&app, path = std::string(path)] {
    emit_logged(app, "ics-file-opened", read_ics_payload(path), "calendar file");
  });
}

Result<void> emit_set_view(AppPort& app, const ViewRequestFields& request,
                           std::string_view kept_as) {
  if (!app.has_window(kMainWindow)) return {};
  if (auto r = app.window(kMainWindow, WindowOp::Focus); !r) return r;
  if (auto r = app.window(kMainWindow, WindowOp::Show); !r) return r;
  return emit_as(app, "set-view", view_request(request), kept_as);
}

std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string context_page_address(const ContextRequest& r) {
  std::string out = "index.html?view=context";
  if (r.file_hash) out += "&file_hash=" + encode_query_value(*r.file_hash);
  if (r.file_path) out += "&file_path=" + encode_query_value(*r.file_path);
  if (r.file_name) {
    out += "&file_name=" + encode_query_value(*r.file_name);
  } else if (r.file_path) {
    auto name = final_component(*r.file_path);
    if (name && is_valid_utf8(*name)) out += "&file_name=" + encode_query_value(*name);
  }
  return out;
}

json::Value context_update_payload(const ContextRequest& r) {
  return json::Value::object({{"file_hash", json::text_or_null(r.file_hash)},
                              {"file_path", json::text_or_null(r.file_path)},
                              {"file_name", json::text_or_null(r.file_name)}});
}

Result<void> relay_context_file_update(AppPort& app, const ContextRequest& request) {
  if (!app.has_window(kContextWindow)) {
    return app.open_page_window({std::string(kContextWindow),
                                 std::string(kProductName) + " - Add Context",
                                 context_page_address(request), 900, 700});
  }
  if (auto r = app.window(kContextWindow, WindowOp::Focus); !r) return r;
  return app.emit("context-file-update", context_update_payload(request));
}

bool on_main_window_event(AppPort& app, MainWindowEvent event,
                          const std::function<void()>& clear_cache) {
  switch (event) {
    case MainWindowEvent::FocusGained:
      (void)app.emit("app:window-focus", true);
      (void)app.emit("app:window-visibility", true);
      return false;
    case MainWindowEvent::FocusLost:
      (void)app.emit("app:window-focus", false);
      return false;
    case MainWindowEvent::CloseRequested:
      (void)app.window(kMainWindow, WindowOp::Hide);
      (void)app.emit("app:window-visibility", false);
      if (clear_cache) clear_cache();
      return true;
    case MainWindowEvent::Other:
      return false;
  }
  return false;
}

void on_call_window_event(MainWindowEvent event, const std::function<void()>& hang_up) {
  if (event == MainWindowEvent::CloseRequested && hang_up) hang_up();
}

void emit_notification_action(AppPort& app, bool is_call, const json::Value& payload,
                              std::string_view action) {
  if (action == "__closed") return;
  if (is_call && app.has_window(kMainWindow)) {
    (void)app.window(kMainWindow, WindowOp::Show);
    (void)app.window(kMainWindow, WindowOp::Unminimize);
    (void)app.window(kMainWindow, WindowOp::Focus);
  }
  (void)app.emit("notification-action", payload);
}

bool is_identification_request(std::string_view link) {
  json::Value params = link_query_params(link);
  const json::Value* purpose = params.find("purpose");
  const json::Value* service = params.find("service_aid");
  return purpose && purpose->if_string() && *purpose->if_string() == "identification" && service &&
         service->if_string() && !service->if_string()->empty();
}

void handle_second_launch(AppPort& app, const SecondLaunchHooks& hooks,
                          const std::vector<std::string>& argv, const std::string& cwd) {
  LaunchNotes notes;
  LaunchArgs args = parse_launch_args(argv, &notes);
  log::event(log::Level::Info, kEventsTarget, "a later launch handed over its arguments",
             {{"count", std::to_string(argv.size())},
              {"kinds", launch_kinds(args)},
              {"ignored", launch_ignored(args, notes, true)},
              {"cwd", cwd}});
  log_refused_links(notes, true);
  resolve_against(args, cwd);

  auto set_view_later = [&app](ViewRequestFields fields, std::string_view kind) {
    app.spawn([&app, fields = std::move(fields), kind = std::string(kind)] {
      (void)emit_set_view(app, fields, kind);
    });
  };

  if (args.sp_auth_link) {
    bool identification = is_identification_request(*args.sp_auth_link);
    if (hooks.start_sign_in_gate) {
      hooks.start_sign_in_gate(*args.sp_auth_link, identification);
    } else {
      bring_main_window_forward(app);
      emit_sp_auth_request_received(app, *args.sp_auth_link, "sign-in request");
    }
  } else if (args.view) {
    bring_main_window_forward(app);
    std::optional<std::string> room, focus;
    if (args.data_room) {
      room = args.data_room->room;
      focus = args.data_room->focus;
    }
    emit_logged(app, "notification-route", route_payload(*args.view, room, focus), "view link");
  } else if (args.enroll_link) {
    bring_main_window_forward(app);
    emit_enroll_link_received(app, *args.enroll_link, "enrolment link");
  } else if (args.channel_link) {
    bring_main_window_forward(app);
    emit_channel_link_received(app, *args.channel_link, "channel link");
  } else if (args.invite_link) {
    bring_main_window_forward(app);
    emit_invite_link_received(app, *args.invite_link, "invitation link");
  } else if (args.ics_path) {
    emit_ics_file_opened(app, *args.ics_path);
  } else if (!args.share_files.empty()) {
    set_view_later({.view = "share", .files = args.share_files}, "files to share");
  } else if (args.seal) {
    set_view_later({.view = "documents", .file_path = args.seal}, "document to seal");
  } else if (args.verify) {
    set_view_later({.view = "documents", .verify_path = args.verify}, "document to verify");
  } else if (args.privacy_mask) {
    set_view_later({.view = "documents", .privacy_mask_path = args.privacy_mask},
                   "document to mask");
  } else if (args.context || args.context_path) {
    ContextRequest request{args.context, args.context_path, args.context_name};
    app.spawn([&app, request] { (void)relay_context_file_update(app, request); });
  } else {
    bring_main_window_forward(app);
  }
}

Result<void> submit_deep_link(AppPort& app, std::string_view link) {
  std::string_view l = trim_ascii(link);
  if (l.starts_with("tavrin://auth"))
    emit_sp_auth_request_received(app, l);
  else if (l.starts_with("tavrin://enroll"))
    emit_enroll_link_received(app, l);
  else if (l.starts_with("tavrin://channel"))
    emit_channel_link_received(app, l);
  else if (l.starts_with("tavrin://") || l.starts_with(kWebInvitePrefix))
    emit_invite_link_received(app, l);
  else
    return std::unexpected(Error("Link must start with tavrin://"));
  return {};
}

}  // namespace tavrin::shell
