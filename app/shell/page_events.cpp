#include "app/shell/page_events.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include "app/shell/helpers.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "base/process_settings.hpp"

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
                     const HandoverItem& item) {
  if (!item) return app.emit(event, payload);
  auto sent = app.emit_kept(event, payload, item);
  if (!sent) item.failed("its " + item.kind() + " did not reach the page: " + sent.error().text());
  return sent;
}

}  // namespace

void emit_logged(AppPort& app, std::string_view event, const json::Value& payload,
                 const HandoverItem& item) {
  if (auto sent = emit_as(app, event, payload, item); !sent)
    log::event(log::Level::Warn, kEventsTarget,
               "Failed to emit " + std::string(event) + ": " + sent.error().chain_text());
}

void emit_sp_auth_request_received(AppPort& app, std::string_view link, const HandoverItem& item) {
  emit_logged(app, "sp-auth-request-received", sp_auth_link_payload(link), item);
}
void emit_enroll_link_received(AppPort& app, std::string_view link, const HandoverItem& item) {
  emit_logged(app, "enroll-link-received", link_event_payload(link), item);
}
void emit_channel_link_received(AppPort& app, std::string_view link, const HandoverItem& item) {
  emit_logged(app, "channel-link-received", link_event_payload(link), item);
}
void emit_invite_link_received(AppPort& app, std::string_view link, const HandoverItem& item) {
  emit_logged(app, "invite-link-received", link_event_payload(link), item);
}

namespace {

std::string mib_text(std::size_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

// What a calendar file takes before it is read: its size, as the system or
// GIO reports it, never more than the read limit, past which it is read as
// "too large" anyway. A local name that is no regular file, or none at all,
// is read as an error entry, which is small; only a URI whose size GIO
// does not report sets the read limit aside.
std::size_t calendar_room(const std::string& path) {
  std::optional<std::uint64_t> size;
  if (is_other_scheme_uri(path)) {
    GFile* file = g_file_new_for_uri(path.c_str());
    if (GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                            G_FILE_QUERY_INFO_NONE, nullptr, nullptr)) {
      if (g_file_info_has_attribute(info, G_FILE_ATTRIBUTE_STANDARD_SIZE))
        size = std::uint64_t(g_file_info_get_size(info));
      g_object_unref(info);
    }
    g_object_unref(file);
  } else {
    struct stat st {};
    size = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : 0;
  }
  return std::size_t(std::min<std::uint64_t>(size.value_or(kMaxIcsBytes), kMaxIcsBytes));
}

}  // namespace

void emit_ics_file_opened(AppPort& app, std::string_view path, const HandoverItem& item) {
  bring_main_window_forward(app);
  item.claim_work();
  // The caller is the GUI thread for a later launch; the file may be slow.
  app.spawn_blocking([&app, path = std::string(path), item] {
    // A file too large for what the window may still keep is not read: its
    // launch hears why rather than being told it was taken.
    const std::size_t room = calendar_room(path);
    if (auto why = app.reserve_room(room, "file of " + mib_text(room))) return item.failed(*why);
    std::optional<std::size_t> held = room;
    item.started();
    {
      json::Value payload = read_ics_payload(path);
      // What is kept is the payload's text, which escapes can make up to six
      // times the file: it is counted before it is written.
      std::optional<std::string> why;
      if (const std::size_t text = json::text_size(payload); text > room) {
        app.release_room(room);
        held.reset();
        why = app.reserve_room(text, "file, " + mib_text(text) + " as its page would get it,");
        if (!why) held = text;
      }
      if (why)
        item.failed(*why);
      else
        emit_logged(app, "ics-file-opened", payload, item);
      // The file's text would stay in the allocator's heap once freed.
      free_giving_back(payload);
    }
    if (held) app.release_room(*held);
  });
}

Result<void> emit_set_view(AppPort& app, const ViewRequestFields& request,
                           const HandoverItem& item) {
  if (!app.has_window(kMainWindow)) return {};
  for (WindowOp op : {WindowOp::Focus, WindowOp::Show})
    if (auto r = app.window(kMainWindow, op); !r) {
      item.failed("the main window could not be brought forward to show this launch's " +
                  item.kind() + ": " + r.error().text());
      return r;
    }
  return emit_as(app, "set-view", view_request(request), item);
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

Result<void> relay_context_file_update(AppPort& app, const ContextRequest& request,
                                       const HandoverItem& item) {
  const std::string address = context_page_address(request);
  if (!app.has_window(kContextWindow)) {
    return app.open_page_window({std::string(kContextWindow),
                                 std::string(kProductName) + " - Add Context", address, 900, 700},
                                item);
  }
  if (auto r = app.window(kContextWindow, WindowOp::Focus); !r) return r;
  // The latest request is the window's: a reload, or its web process
  // ended, shows that file, not the one it opened with.
  if (auto r = app.set_window_page(kContextWindow, address); !r) return r;
  return app.emit_kept_to(kContextWindow, "context-file-update", context_update_payload(request),
                          item);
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
                          const std::vector<std::string>& argv, const std::string& cwd,
                          const HandoverItem& item) {
  LaunchNotes notes;
  LaunchArgs args = parse_launch_args(argv, &notes);
  log::event(log::Level::Info, kEventsTarget, "a later launch handed over its arguments",
             {{"count", std::to_string(argv.size())},
              {"kinds", launch_kinds(args)},
              {"ignored", launch_ignored(args, notes, true)},
              {"cwd", cwd}});
  log_refused_links(notes, true);
  resolve_against(args, cwd);

  // In the order the launches are acted on: a task each could reach the
  // page in another.
  auto set_view = [&app, &item](ViewRequestFields fields, std::string kind) {
    item.set_kind(std::move(kind));
    if (auto shown = emit_set_view(app, fields, item); !shown)
      log::event(log::Level::Warn, kEventsTarget,
                 "Failed to emit set-view: " + shown.error().chain_text());
  };
  auto kept_link = [&](std::string kind,
                       void (*emit)(AppPort&, std::string_view, const HandoverItem&),
                       const std::string& link) {
    item.set_kind(std::move(kind));
    bring_main_window_forward(app);
    emit(app, link, item);
  };

  if (args.sp_auth_link) {
    bool identification = is_identification_request(*args.sp_auth_link);
    item.set_kind("sign-in request");
    if (hooks.start_sign_in_gate) {
      hooks.start_sign_in_gate(*args.sp_auth_link, identification, item);
    } else {
      bring_main_window_forward(app);
      emit_sp_auth_request_received(app, *args.sp_auth_link, item);
    }
  } else if (args.view) {
    item.set_kind("view link");
    bring_main_window_forward(app);
    std::optional<std::string> room, focus;
    if (args.data_room) {
      room = args.data_room->room;
      focus = args.data_room->focus;
    }
    emit_logged(app, "notification-route", route_payload(*args.view, room, focus), item);
  } else if (args.enroll_link) {
    kept_link("enrolment link", emit_enroll_link_received, *args.enroll_link);
  } else if (args.channel_link) {
    kept_link("channel link", emit_channel_link_received, *args.channel_link);
  } else if (args.invite_link) {
    kept_link("invitation link", emit_invite_link_received, *args.invite_link);
  } else if (args.ics_path) {
    item.set_kind("calendar file");
    emit_ics_file_opened(app, *args.ics_path, item);
  } else if (!args.share_files.empty()) {
    set_view({.view = "share", .files = args.share_files}, "files to share");
  } else if (args.seal) {
    set_view({.view = "documents", .file_path = args.seal}, "document to seal");
  } else if (args.verify) {
    set_view({.view = "documents", .verify_path = args.verify}, "document to verify");
  } else if (args.privacy_mask) {
    set_view({.view = "documents", .privacy_mask_path = args.privacy_mask}, "document to mask");
  } else if (args.context || args.context_path) {
    item.set_kind("context file");
    // Here, in the order launches are acted on: two requests relayed
    // elsewhere could reach the window in another, or both open it.
    ContextRequest request{args.context, args.context_path, args.context_name};
    if (auto shown = relay_context_file_update(app, request, item); !shown)
      item.failed("the context window could not show this launch's file: " + shown.error().text());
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
