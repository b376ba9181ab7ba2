// The framework's plug-ins: opener, clipboard, dialogs, notifications,
// process control and the single-instance guard.
#include "webview/plugins.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "webview/gtk/core.hpp"
#include "webview/gtk/table_plugin.hpp"
#include "webview/restart_mark.hpp"

namespace tavrin::webview {
namespace {

using gtk::missing_arg;
using gtk::reject_text;
using gtk::TablePlugin;
using gtk::text_arg;

std::string uri_of(const std::string& path_or_url) {
  if (path_or_url.find("://") != std::string::npos || path_or_url.starts_with("mailto:") ||
      path_or_url.starts_with("tel:")) {
    return path_or_url;
  }
  gtk::GText uri(
      g_filename_to_uri(std::filesystem::absolute(path_or_url).c_str(), nullptr, nullptr));
  return uri.get();
}

// ---------------------------------------------------------------- opener

bool url_allowed(const App& app, const std::string& url) {
  const CommandScope* scope = app.context().authority->namespace_scope("opener");
  if (!scope) return false;
  for (const json::Value& entry : scope->deny) {
    const json::Value* pattern = entry.find("url");
    if (pattern && pattern->if_string() && StarPattern(*pattern->if_string()).matches(url))
      return false;
  }
  for (const json::Value& entry : scope->allow) {
    const json::Value* pattern = entry.find("url");
    if (pattern && pattern->if_string() && StarPattern(*pattern->if_string()).matches(url))
      return true;
  }
  return false;
}

std::shared_ptr<Plugin> make_opener() {
  auto p = std::make_shared<TablePlugin>("opener");
  p->on("open_url",
        [](InvokeCall& c) {
          const std::string* url = text_arg(c, "url");
          if (!url) return missing_arg(c, "url");
          if (!url_allowed(c.app(), *url)) return reject_text(c, "Not allowed to open url " + *url);
          auto ok = open_with_default_app(*url);
          ok ? c.responder.resolve(json::Value()) : reject_text(c, ok.error().chain_text());
        })
      .on("open_path",
          [](InvokeCall& c) {
            const std::string* path = text_arg(c, "path");
            if (!path) return missing_arg(c, "path");
            auto ok = open_with_default_app(*path);
            ok ? c.responder.resolve(json::Value()) : reject_text(c, ok.error().chain_text());
          })
      .on("reveal_item_in_dir", [](InvokeCall& c) {
        const std::string* path = text_arg(c, "path");
        if (!path) return missing_arg(c, "path");
        auto ok = reveal_in_file_manager(*path);
        ok ? c.responder.resolve(json::Value()) : reject_text(c, ok.error().chain_text());
      });
  return p;
}

// ---------------------------------------------------------------- clipboard

std::shared_ptr<Plugin> make_clipboard() {
  auto p = std::make_shared<TablePlugin>("clipboard-manager");
  p->on("read_text",
        [](InvokeCall& c) {
          GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          auto responder = c.responder;
          gtk_clipboard_request_text(
              board,
              [](GtkClipboard*, const gchar* text, gpointer data) {
                auto* r = static_cast<Responder*>(data);
                text ? r->resolve(std::string(text))
                     : r->reject(json::Value("the clipboard holds no text"));
                delete r;
              },
              new Responder(responder));
        })
      .on("write_text",
          [](InvokeCall& c) {
            const std::string* text = text_arg(c, "text");
            if (!text) return missing_arg(c, "text");
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->c_str(),
                                   gint(text->size()));
            c.responder.resolve(json::Value());
          })
      .on("clear", [](InvokeCall& c) {
        gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        c.responder.resolve(json::Value());
      });
  return p;
}

// ---------------------------------------------------------------- dialog

GtkWindow* parent_of(InvokeCall& c) {
  auto core = c.core.lock();
  gtk::WindowEntry* w = core ? core->find_window(c.window_label) : nullptr;
  return w ? w->window : nullptr;
}

void message_dialog(InvokeCall& c, GtkButtonsType buttons) {
  const std::string* message = text_arg(c, "message");
  if (!message) return missing_arg(c, "message");
  const std::string* title = text_arg(c, "title");
  const std::string* kind = text_arg(c, "kind");
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (kind && *kind == "warning") type = GTK_MESSAGE_WARNING;
  if (kind && *kind == "error") type = GTK_MESSAGE_ERROR;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_of(c), GTK_DIALOG_MODAL, type, buttons, "%s", message->c_str());
  if (title) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        static_cast<Responder*>(data)->resolve(response == GTK_RESPONSE_OK ||
                                               response == GTK_RESPONSE_YES);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new Responder(c.responder),
      [](gpointer data, GClosure*) { delete static_cast<Responder*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

void file_dialog(InvokeCall& c, GtkFileChooserAction action) {
  const std::string* title = text_arg(c, "title");
  const json::Value* multiple = c.args.find("multiple");
  const json::Value* directory = c.args.find("directory");
  if (directory && directory->if_bool() && *directory->if_bool())
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title ? title->c_str() : nullptr, parent_of(c), action, nullptr, nullptr);
  auto* chooser_if = GTK_FILE_CHOOSER(chooser);
  bool many = multiple && multiple->if_bool() && *multiple->if_bool();
  gtk_file_chooser_set_select_multiple(chooser_if, many);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
    gtk_file_chooser_set_do_overwrite_confirmation(chooser_if, TRUE);
  if (const std::string* path = text_arg(c, "defaultPath")) {
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      std::filesystem::path p(*path);
      if (p.has_parent_path())
        gtk_file_chooser_set_current_folder(chooser_if, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser_if, p.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(chooser_if, path->c_str());
    }
  }
  struct Job {
    Responder responder;
    bool many;
  };
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* job = static_cast<Job*>(data);
        if (response != GTK_RESPONSE_ACCEPT) {
          job->responder.resolve(json::Value());
        } else if (job->many) {
          json::Value out = json::Value::array();
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* f = files; f; f = f->next) {
            out.if_array()->push_back(std::string(static_cast<char*>(f->data)));
            g_free(f->data);
          }
          g_slist_free(files);
          job->responder.resolve(std::move(out));
        } else {
          gtk::GText file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
          job->responder.resolve(file.empty() ? json::Value()
                                              : json::Value(std::string(file.get())));
        }
        g_object_unref(d);
      }),
      new Job{c.responder, many}, [](gpointer data, GClosure*) { delete static_cast<Job*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

std::shared_ptr<Plugin> make_dialog() {
  auto p = std::make_shared<TablePlugin>("dialog");
  p->on("message", [](InvokeCall& c) { message_dialog(c, GTK_BUTTONS_OK); })
      .on("ask", [](InvokeCall& c) { message_dialog(c, GTK_BUTTONS_YES_NO); })
      .on("confirm", [](InvokeCall& c) { message_dialog(c, GTK_BUTTONS_OK_CANCEL); })
      .on("open", [](InvokeCall& c) { file_dialog(c, GTK_FILE_CHOOSER_ACTION_OPEN); })
      .on("save", [](InvokeCall& c) { file_dialog(c, GTK_FILE_CHOOSER_ACTION_SAVE); });
  return p;
}

// ---------------------------------------------------------------- notification

void notify(InvokeCall& c) {
  const json::Value* options = c.args.find("options");
  const json::Value& o = options ? *options : c.args;
  auto text = [&](std::string_view key) {
    const json::Value* v = o.find(key);
    return v && v->if_string() ? *v->if_string() : std::string();
  };
  std::string title = text("title"), body = text("body"), icon = text("icon");
  auto app = c.app();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return reject_text(c, "failed to show the notification: no session bus");
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", app.context().config.product_name.c_str(), 0u,
                                 icon.c_str(), title.c_str(), body.c_str(), &actions, &hints, -1);
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Responder*>(data);
        gtk::GErrorPtr error;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
        if (reply) {
          g_variant_unref(reply);
          r->resolve(json::Value());
        } else {
          r->reject(
              json::Value(std::string("failed to show the notification: ") + error.message()));
        }
        g_object_unref(source);
        delete r;
      },
      new Responder(c.responder));
}

std::shared_ptr<Plugin> make_notification() {
  auto p = std::make_shared<TablePlugin>("notification");
  auto value = [](json::Value v) { return [v](InvokeCall& c) { c.responder.resolve(v); }; };
  p->on("notify", notify)
      .on("show", notify)
      .on("is_permission_granted", value(true))
      .on("request_permission", value("granted"))
      .on("permission_state", value("granted"))
      .on("check_permissions", value(json::Value::object({{"display", "granted"}})))
      .on("register_listener", value(json::Value()))
      .on("remove_listener", value(json::Value()))
      .on("register_action_types", value(json::Value()))
      .on("get_active", value(json::Value::array()))
      .on("get_pending", value(json::Value::array()))
      .on("list_channels", value(json::Value::array()));
  for (const char* name :
       {"batch", "cancel", "create_channel", "delete_channel", "remove_active"}) {
    p->on(name,
          [](InvokeCall& c) { reject_text(c, c.command + " is not supported on this platform"); });
  }
  return p;
}

// ---------------------------------------------------------------- process

std::shared_ptr<Plugin> make_process() {
  auto p = std::make_shared<TablePlugin>("process");
  p->on("restart", [](InvokeCall& c) {
     // Answered only when it is refused, or the new image could not start.
     Responder responder = c.responder;
     auto begun = c.app().restart([responder](const std::string& why) {
       responder.reject(json::Value("failed to restart the application: " + why));
     });
     if (!begun) reject_text(c, begun.error().text());
   }).on("exit", [](InvokeCall& c) {
    const json::Value* code = c.args.find("code");
    c.responder.resolve(json::Value());
    c.app().exit(code && code->as_f64() ? int(*code->as_f64()) : 0);
  });
  return p;
}

// ---------------------------------------------------------------- single instance

constexpr const char* kInterface = "org.SingleInstance.DBus";
constexpr const char* kIntrospection =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";
constexpr const char* kDropped = "org.SingleInstance.DBus.Error.Dropped";

// The instance restarts (its mark is written): a launch it refuses goes to
// the restarted image, not off to start an instance of its own.
std::atomic<bool> g_restarting{false};

std::atomic<HandOverStage> g_hand_over_stage{HandOverStage::Unknown};

}  // namespace

HandOverStage hand_over_stage() {
  return g_hand_over_stage.load();
}

// One held ExecuteCallback call. GDBus answers from any thread.
struct LaunchReply::State {
  explicit State(GDBusMethodInvocation* call) : invocation(call) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!answered.exchange(true))
      g_dbus_method_invocation_return_dbus_error(invocation, kDropped,
                                                 "the running instance dropped this launch");
  }
  GDBusMethodInvocation* invocation;  // its reference goes with the answer
  std::atomic<bool> answered{false};
};

void LaunchReply::taken() const {
  if (state_ && !state_->answered.exchange(true))
    g_dbus_method_invocation_return_value(state_->invocation, nullptr);
}

void LaunchReply::refused() const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (g_restarting.load())
    g_dbus_method_invocation_return_dbus_error(state_->invocation, kSingleInstanceRestarting,
                                               "the running instance is restarting");
  else
    g_dbus_method_invocation_return_dbus_error(state_->invocation, kSingleInstanceQuitting,
                                               "the running instance is quitting");
}

void LaunchReply::failed(const std::string& why) const {
  if (state_ && !state_->answered.exchange(true))
    g_dbus_method_invocation_return_dbus_error(state_->invocation, kSingleInstanceFailed,
                                               why.c_str());
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// A main context of the calling thread's own for the bus waits of a later
// launch, pushed while it lives.
class OwnContext {
 public:
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~OwnContext() {
    g_main_context_pop_thread_default(context_);
    // What is still queued there is never dispatched.
    g_main_context_unref(context_);
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;
  GMainContext* get() const { return context_; }
  // One iteration, woken by `until` at the latest.
  void iterate(SteadyClock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    GSource* timer = g_timeout_source_new(guint(std::max<long long>(left.count(), 0)));
    g_source_set_callback(
        timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }

 private:
  GMainContext* context_;
};

// The bus's answers to calls of its own sent over the connection at `fd`,
// which a restart passed on past its Hello: each call's reply by its
// serial, and the unique name the bus sent it to; and the names the bus
// told that connection it lost (NameLost) since the image before last read
// it. What else the connection was sent meanwhile (launches' calls to the
// image before, other signals) is read and left: the bus answers those
// callers once the connection goes.
struct RestartOwnerAnswers {
  std::vector<gtk::GObjectPtr<GDBusMessage>> replies;
  std::string to;
  // Each with the unique name it was sent to.
  std::vector<std::pair<std::string, std::string>> lost;
};
std::optional<RestartOwnerAnswers> ask_over_restart_connection(
    int fd, const std::vector<std::pair<const char*, std::string>>& calls,
    SteadyClock::time_point until, std::string& why) {
  // Far past what the image before sent, so that no reply to it is taken
  // for one of these.
  constexpr guint32 kFirstSerial = 0x7fff0000u;
  std::string out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto call = gtk::GObjectPtr<GDBusMessage>::adopt(g_dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", calls[i].first));
    g_dbus_message_set_body(call.get(), g_variant_new("(s)", calls[i].second.c_str()));
    g_dbus_message_set_serial(call.get(), kFirstSerial + guint32(i));
    gsize size = 0;
    gtk::GErrorPtr error;
    guchar* blob =
        g_dbus_message_to_blob(call.get(), &size, G_DBUS_CAPABILITY_FLAGS_NONE, error.out());
    if (!blob) {
      why = error.message();
      return std::nullopt;
    }
    out.append(reinterpret_cast<const char*>(blob), size);
    g_free(blob);
  }
  const auto wait_for = [&](short events) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
    pollfd p{fd, events, 0};
    return left.count() > 0 && ::poll(&p, 1, int(left.count())) > 0 && (p.revents & events);
  };
  for (std::size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += std::size_t(n);
    } else if (n < 0 && errno == EINTR) {
    } else if (n < 0 && errno == EAGAIN && wait_for(POLLOUT)) {
    } else {
      why = n < 0 ? std::strerror(errno) : "nothing sent";
      return std::nullopt;
    }
  }
  RestartOwnerAnswers answers;
  answers.replies.resize(calls.size());
  std::size_t answered = 0;
  std::string in;
  char buffer[16384];
  while (answered < calls.size()) {
    // A whole message at the front, sized by its header.
    gssize whole = in.size() >= 16 ? g_dbus_message_bytes_needed(
                                         reinterpret_cast<guchar*>(in.data()), 16, nullptr)
                                   : 0;
    if (whole < 0) {
      why = "the connection carries no messages of the bus";
      return std::nullopt;
    }
    if (whole == 0 || in.size() < std::size_t(whole)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        in.append(buffer, std::size_t(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (errno == EAGAIN && !wait_for(POLLIN)) {
          why = "the bus did not answer over it in time";
          return std::nullopt;
        }
      } else {
        why = n == 0 ? "the bus closed it" : std::strerror(errno);
        return std::nullopt;
      }
      continue;
    }
    auto message = gtk::GObjectPtr<GDBusMessage>::adopt(g_dbus_message_new_from_blob(
        reinterpret_cast<guchar*>(in.data()), gsize(whole), G_DBUS_CAPABILITY_FLAGS_NONE, nullptr));
    in.erase(0, std::size_t(whole));
    if (!message) continue;
    const GDBusMessageType type = g_dbus_message_get_message_type(message.get());
    if (type == G_DBUS_MESSAGE_TYPE_SIGNAL &&
        g_strcmp0(g_dbus_message_get_sender(message.get()), "org.freedesktop.DBus") == 0 &&
        g_strcmp0(g_dbus_message_get_interface(message.get()), "org.freedesktop.DBus") == 0 &&
        g_strcmp0(g_dbus_message_get_member(message.get()), "NameLost") == 0) {
      GVariant* body = g_dbus_message_get_body(message.get());
      const gchar* to = g_dbus_message_get_destination(message.get());
      if (to && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
        const gchar* name = nullptr;
        g_variant_get(body, "(&s)", &name);
        answers.lost.emplace_back(name, to);
      }
      continue;
    }
    const guint32 to_serial = g_dbus_message_get_reply_serial(message.get());
    if ((type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) ||
        to_serial < kFirstSerial || to_serial - kFirstSerial >= calls.size() ||
        g_strcmp0(g_dbus_message_get_sender(message.get()), "org.freedesktop.DBus") != 0)
      continue;
    auto& slot = answers.replies[to_serial - kFirstSerial];
    if (slot) continue;
    if (const gchar* to = g_dbus_message_get_destination(message.get())) answers.to = to;
    slot = std::move(message);
    ++answered;
  }
  return answers;
}

class SingleInstance final : public Plugin {
 public:
  SingleInstance(SecondLaunchHandler handler, std::optional<std::string> bus_name,
                 std::chrono::milliseconds answer_wait, HandOverArgs hand_over_args,
                 std::function<void()> became_instance, std::function<void()> bus_closed,
                 std::function<void()> replaced, std::function<void()> not_the_instance)
      : handler_(std::move(handler)),
        bus_name_(std::move(bus_name)),
        answer_wait_(answer_wait),
        hand_over_args_(std::move(hand_over_args)),
        became_instance_(std::move(became_instance)),
        bus_closed_(std::move(bus_closed)),
        replaced_(std::move(replaced)),
        not_the_instance_(std::move(not_the_instance)) {}
  ~SingleInstance() override {
    if (connection_) {
      if (name_lost_) g_dbus_connection_signal_unsubscribe(connection_, name_lost_);
      g_signal_handlers_disconnect_by_data(connection_, this);
      if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
      g_object_unref(connection_);
    }
  }
  std::string_view name() const override { return "single-instance"; }
  bool init_before_display() const override { return true; }
  bool handle(std::string_view, InvokeCall&) override { return false; }

  Result<void> init(App& app) override {
    core_ = app.core();
    // Whether the image this one restarted held the name on a session bus
    // (its bus gone at start is the session's end, not a launch without a
    // bus), and telling the next image so about this one.
    bool restarted_on_bus = gtk::this_image().restarted_on_bus;
    app.core()->restart_env_names.emplace_back(gtk::kRestartedOnBusMark);
    app.core()->restart_env_names.emplace_back(gtk::kRestartMarksVar);
    name_ = bus_name_.value_or(default_name(app.context().config.identifier));
    path_ = "/" + name_;
    for (char& ch : path_) {
      if (ch == '.') ch = '/';
      if (ch == '-') ch = '_';
    }
    gtk::GErrorPtr error;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (!connection_) {
      if (restarted_on_bus && bus_closed_) {
        // The bus went while the instance restarted (the session ended):
        // the end a bus closing brings as the app starts.
        log::event(log::Level::Warn, kLogTarget,
                   std::string("no session bus (") + error.message() +
                       ") after a restart of an instance that had one");
        bus_closed_();
        return {};
      }
      // No bus, no instance to hand over to: this launch is the instance.
      log::event(log::Level::Warn, kLogTarget,
                 std::string("no session bus (") + error.message() +
                     "): this instance runs on its own, and later launches cannot reach it");
      if (became_instance_) became_instance_();
      return {};
    }
    // The app says why it ends should the bus close (bus_closed_): GLib's
    // own end would raise a SIGTERM on its worker thread.
    if (bus_closed_) g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // The object is there before the name: a later launch calls it as soon
    // as it sees the name taken, which can be at once.
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&SingleInstance::on_call, nullptr, nullptr, {}};
    // One wait for the whole launch, however often the name changes hands:
    // an instance that ends, quits or restarts while this launch hands over
    // leaves the name to it, to another launch or to the restarted image,
    // to which it then hands over.
    const auto started = SteadyClock::now();
    deadline_ = started + answer_wait_;
    notice_at_ = started + kWaitNotice;
    // Without XDG_RUNTIME_DIR, GLib's runtime folder is the cache folder.
    marks_at_ = restart_mark_paths(g_get_user_runtime_dir(), g_get_user_cache_dir(), name_);
    if (restarted_on_bus) {
      std::string why;
      switch (restart_is_this_process(why)) {
        case PassedOn::Holding:
          gtk::believe_the_restart();
          break;
        case PassedOn::NotHolding:
          gtk::believe_the_restart();
          // This image's own connection, whose name a launch took past the
          // restart's bound: it goes to that one as a later launch.
          log::event(log::Level::Warn, kLogTarget,
                     "the connection this restart passed on no longer holds the instance's "
                     "name (" +
                         why + "): " +
                         (why.starts_with("no one") ? "this image asks for it as a launch does"
                                                    : kGivesWay));
          remove_inherited_marks();
          let_the_connection_before_go();
          restarted_on_bus = false;
          if (not_the_instance_) not_the_instance_();
          break;
        case PassedOn::Forged:
          // Forged, or of an image that did not say which connection it
          // passed on: what they name goes, and this is the launch it is.
          log::event(log::Level::Warn, kLogTarget,
                     "the restart's variables in this launch's environment were not believed (" +
                         why + "): it is a later launch, not the restarted instance");
          let_the_connection_before_go();
          for (int fd : gtk::this_image().marks) ::close(fd);
          restarted_on_bus = false;
          if (not_the_instance_) not_the_instance_();
          break;
      }
    }
    // The instance that restarted takes its name again (it hands over only
    // to a launch that took it at the restart's bound): a launch that holds
    // the name meanwhile lets it go.
    restarted_ = restarted_on_bus;
    // Watched before the name is asked for: a restarted image may take it
    // back at once, before this one would have watched.
    watch_name_lost();
    for (int attempt = 1;; ++attempt) {
      if (!restarted_) wait_out_a_restart();
      // It shows no window: it hands over to whichever image takes the name,
      // or ends saying that none took it.
      if (windowless_) {
        if (alone_) break;
        hand_over(attempt < kHandOverAttempts);
        continue;
      }
      registration_ = g_dbus_connection_register_object(
          connection_, path_.c_str(), info->interfaces[0], &vtable, this, nullptr, error.out());
      if (!registration_) break;
      // The image before of a restart that did not come back by its bound
      // still holds the name: it is taken from that connection alone.
      if (!take_from_.empty() && name_owner() != take_from_) take_from_.clear();
      const guint32 flags = restarted_ ? kTakeBack : !take_from_.empty() ? kTakeAtBound : kAsk;
      // None replaces a take at the bound: a launch that could not show a
      // window would hold the name from the restarted image and the
      // launches after.
      if (!restarted_ && !take_from_.empty() && !can_show_a_window()) {
        g_dbus_connection_unregister_object(connection_, registration_);
        registration_ = 0;
        take_from_.clear();
        windowless_ = true;
        continue;
      }
      // Others see the name taken before this launch reads the bus's answer:
      // a quit signal meanwhile waits for it (until the launch is the
      // instance, or knows it is not).
      g_hand_over_stage.store(HandOverStage::NameAsked);
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name_.c_str(), flags), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out());
      if (!reply) {
        g_hand_over_stage.store(HandOverStage::Unknown);
        break;
      }
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
      if (result != 1 && result != 4) g_hand_over_stage.store(HandOverStage::Unknown);
      if (result == 1 || result == 4) {  // ours
        replaceable_ = (flags & kAllowReplacement) != 0;
        if (restarted_) {
          remove_inherited_marks();
          let_the_connection_before_go();
          break;
        }
        // Free only while the instance restarts: the restarted image's.
        if (!restart_elsewhere()) {
          if (!take_from_.empty()) {
            // Later launches hand over to this one, not take the name again.
            for (const std::filesystem::path& at : marks_at_)
              (void)remove_overdue_restart_mark(at, bus_id());
            log::event(log::Level::Warn, kLogTarget,
                       "the restarted instance had not taken its name back by the restart's "
                       "bound: this launch took it and is the instance (the restarted one takes "
                       "it back should it come)");
          }
          break;
        }
        g_hand_over_stage.store(HandOverStage::Unknown);
        stand_aside();
        continue;
      }
      g_dbus_connection_unregister_object(connection_, registration_);
      registration_ = 0;
      // Another launch took it at the bound first (no take replaces one):
      // this one hands over to that one.
      if (!take_from_.empty()) {
        take_from_.clear();
        lost_the_take_ = true;
      }
      if (restarted_) {
        const std::string owner = name_owner();
        // The connection before, left unreplaceable by a restart that could
        // not say otherwise: it goes, and the name with it.
        if (!owner.empty() && owner == gtk::this_image().owner) {
          let_the_connection_before_go();
          if (wait_until_not_owned_by(owner, SteadyClock::now() + kRestartedNameWait)) continue;
        }
        // A launch took the name once the restart's bound had passed, and
        // its page lists what later launches bring: this image gives its
        // command line (what no page listed) over to that one rather than
        // take the name back, so that no item is listed twice.
        log::event(log::Level::Warn, kLogTarget,
                   "the restarted instance came past the restart's bound and another launch "
                   "holds the instance's name (" +
                       owner + "): " + kGivesWay);
        remove_inherited_marks();
        let_the_connection_before_go();
        restarted_ = false;
      }
      hand_over(attempt < kHandOverAttempts);  // exits unless the name may be ours now
    }
    g_dbus_node_info_unref(info);
    // No instance took it, and no window can show it: the app ends, naming
    // what it dropped.
    if (alone_) {
      g_hand_over_stage.store(HandOverStage::Unknown);
      return {};
    }
    if (!registration_ || error) {
      g_hand_over_stage.store(HandOverStage::Unknown);
      // The bus went meanwhile (the session ends): the end its closing
      // brings as the app starts, not a failure of the app.
      if (bus_closed_ && g_dbus_connection_is_closed(connection_)) {
        log::event(log::Level::Warn, kLogTarget,
                   std::string("the session bus closed as this launch asked for the instance's "
                               "name (") +
                       error.message() + ")");
        let_the_connection_before_go();
        bus_closed_();
        return {};
      }
      return std::unexpected(Error(std::string("single instance: ") + error.message()));
    }
    if (registration_) {
      // Later launches learn of a restart before the name goes, and that it
      // is over should it be dropped; the name itself stays this instance's
      // into the restarted image.
      app.core()->restart_begun.emplace_back([this] {
        mark_restart();
        hold_the_name_across_the_exec();
      });
      app.core()->restart_dropped.emplace_back([this] {
        unmark_restart();
        let_the_name_go_after_a_restart();
      });
    }
    if (became_instance_) became_instance_();
    g_hand_over_stage.store(HandOverStage::Unknown);
    if (bus_closed_) {
      // The instance says why it ends, and ends as it would on a quit.
      g_signal_connect(connection_, "closed",
                       G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                         static_cast<SingleInstance*>(self)->bus_closed_();
                       }),
                       this);
    }
    return {};
  }

  // Gives the name up before hand-overs are refused: a launch told so finds
  // the name free when it asks for it.
  void release() {
    if (holding_for_restart_.load() || released_.exchange(true) || !connection_ || !registration_)
      return;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kReleaseTimeoutMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    quitting_.store(true);
  }

  // The restart begins: the name stays this instance's, held by its
  // connection to the bus, whose socket crosses the exec unread until the
  // restarted image has taken the name from it. So no launch finds the name
  // free meanwhile: one that calls then is answered once that image lets
  // the old connection go (no reply: it asks again, and finds the new
  // owner). Where the connection is no socket, the name goes as in a quit.
  void hold_the_name_across_the_exec() {
    auto core = core_.lock();
    if (!core || !connection_ || !registration_) return;
    int fd = -1;
    if (GIOStream* stream = g_dbus_connection_get_stream(connection_);
        G_IS_SOCKET_CONNECTION(stream))
      fd = g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)));
    core->restart_env.push_back(std::string(gtk::kRestartedOnBusMark) + "=" +
                                (fd >= 3 ? std::to_string(fd) : std::string("1")));
    if (fd < 3) return;
    // Taken so that no other launch could take it from this one: the
    // restarted image may.
    if (!replaceable_) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name_.c_str(), kAsk), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, kReleaseTimeoutMs, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
      replaceable_ = reply != nullptr;
    }
    core->restart_keeps.push_back(fd);
    holding_for_restart_.store(true);
    quitting_.store(true);
  }
  // The restart was dropped (the app quits) or failed: the name goes as in
  // any quit.
  void let_the_name_go_after_a_restart() {
    if (auto core = core_.lock())
      std::erase_if(core->restart_env, [](const std::string& e) {
        return e.starts_with(std::string(gtk::kRestartedOnBusMark) + "=");
      });
    holding_for_restart_.store(false);
    release();
  }
  // This image holds the name (or runs without it): the connection of the
  // image before goes, and with it what was sent to it unanswered.
  static void let_the_connection_before_go() { gtk::close_the_bus_of_the_image_before(); }

  // What the connection the restart's variables name is, asked of the bus
  // over that connection: the one it answers there, named as the restart's
  // form names it (the bus tells a connection its unique name only at its
  // Hello), that holds the instance's name, or that the bus told it lost
  // that name since the image before last read it (a launch took it past
  // the restart's bound). Nothing of it rests on a process ID, which a relay
  // of the bus (a sandbox's proxy) gives as its own: no other process's
  // connection holds the name while the instance runs, nor was told it lost
  // it. `why` says what was found.
  enum class PassedOn { Holding, NotHolding, Forged };
  PassedOn restart_is_this_process(std::string& why) {
    const gtk::StartedImage& image = gtk::this_image();
    if (image.owner.empty()) {
      why = "they name no connection that holds the instance's name";
      return PassedOn::Forged;
    }
    const auto answers = ask_over_restart_connection(image.bus, {{"GetNameOwner", name_}},
                                                     SteadyClock::now() + kRestartOwnerWait, why);
    if (!answers) {
      why = "the bus did not answer over the connection they name: " + why;
      return PassedOn::Forged;
    }
    if (answers->to != image.owner) {
      why = "the connection they name is " + (answers->to.empty() ? "unnamed" : answers->to) +
            ", not " + image.owner;
      return PassedOn::Forged;
    }
    GDBusMessage* reply = answers->replies[0].get();
    GVariant* body = g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN
                         ? g_dbus_message_get_body(reply)
                         : nullptr;
    const gchar* owner = nullptr;
    if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)")))
      g_variant_get(body, "(&s)", &owner);
    if (owner && image.owner == owner) return PassedOn::Holding;
    why = (owner ? std::string(owner) : std::string("no one")) + " holds it";
    const bool lost = std::ranges::any_of(answers->lost, [&](const auto& told) {
      return told.first == name_ && told.second == image.owner;
    });
    if (!lost) {
      why = image.owner + " never held the instance's name (" + why + ")";
      return PassedOn::Forged;
    }
    return PassedOn::NotHolding;
  }

  // Bounded: the process ends right after, and a bus that takes nothing
  // more must not hold that end up for good.
  void flush(std::chrono::milliseconds bound = kFlushWait) {
    if (!connection_) return;
    OwnContext context;
    // Shared with the callback, which may come after this gave up waiting.
    auto* done = new std::shared_ptr<std::atomic<bool>>(std::make_shared<std::atomic<bool>>());
    std::shared_ptr<std::atomic<bool>> flushed = *done;
    g_dbus_connection_flush(
        connection_, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::atomic<bool>>> done(
              static_cast<std::shared_ptr<std::atomic<bool>>*>(data));
          (void)g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
          (*done)->store(true);
        },
        done);
    const auto until = SteadyClock::now() + bound;
    while (!flushed->load() && SteadyClock::now() < until) context.iterate(until);
    if (!flushed->load())
      log::event(log::Level::Warn, kLogTarget,
                 "the session bus did not take the last answers to later launches within " +
                     (bound.count() % 1000 == 0 ? std::to_string(bound.count() / 1000) + " s"
                                                : std::to_string(bound.count()) + " ms"));
  }

  // The restart begins: its marks go before the name does, so that a
  // launch that finds the name free meanwhile waits for the restarted image.
  // They stay this process's across the exec, until the new image has the
  // name again.
  void mark_restart() {
    if (!registration_) return;
    for (const std::filesystem::path& at : marks_at_) {
      std::error_code ec;
      std::filesystem::create_directories(at.parent_path(), ec);
      auto written = RestartMark::write(at, bus_id());
      if (written) {
        marks_.push_back(std::move(*written));
        continue;
      }
      log::event(log::Level::Warn, kLogTarget,
                 std::string("a later launch") +
                     (at == marks_at_.front() ? "" : " without XDG_RUNTIME_DIR") +
                     " during this restart may start as an instance of its own (the restarted "
                     "app then takes the name back): " +
                     written.error().chain_text());
    }
    if (auto core = core_.lock()) {
      for (const RestartMark& mark : marks_) core->restart_keeps.push_back(mark.fd());
      core->restart_env.push_back(
          std::string(gtk::kRestartMarksVar) + "=" +
          restart_marks_text(marks_, g_dbus_connection_get_unique_name(connection_)));
    }
    g_restarting.store(true);
  }
  // The restart was dropped (the app quits) or failed: later launches go on
  // as during any quit.
  void unmark_restart() {
    g_restarting.store(false);
    if (auto core = core_.lock()) {
      core->restart_keeps.clear();
      std::erase_if(core->restart_env, [](const std::string& e) {
        return e.starts_with(std::string(gtk::kRestartMarksVar) + "=");
      });
    }
    for (RestartMark& mark : marks_) mark.remove();
    marks_.clear();
  }

  // This image holds the name again, or runs on its own: the marks the image
  // before left for it go.
  void remove_inherited_marks() {
    for (int fd : gtk::this_image().marks) {
      bool removed = false;
      for (const std::filesystem::path& at : marks_at_)
        if (auto mark = RestartMark::adopt(at, fd)) {
          mark->remove();
          removed = true;
          break;
        }
      if (!removed) ::close(fd);
    }
  }

  // Hands each line over to the one that holds the name now, in order.
  void give_way(std::vector<HandedLine> lines, std::function<void(std::vector<std::size_t>)> done) {
    struct Way {
      SingleInstance* self;
      std::vector<HandedLine> lines;
      std::size_t next = 0;
      std::vector<std::size_t> not_taken;
      std::function<void(std::vector<std::size_t>)> done;
    };
    auto* way = new Way{this, std::move(lines), 0, {}, std::move(done)};
    if (!connection_) {
      for (std::size_t i = 0; i < way->lines.size(); ++i) way->not_taken.push_back(i);
      way->next = way->lines.size();
    }
    give_way_step(way);
  }

  template <class Way>
  static void give_way_step(Way* way) {
    if (way->next == way->lines.size()) {
      std::unique_ptr<Way> owned(way);
      return owned->done(std::move(owned->not_taken));
    }
    const HandedLine& line = way->lines[way->next];
    GVariantBuilder argv;
    g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
    for (const std::string& a : line.argv) g_variant_builder_add(&argv, "s", a.c_str());
    SingleInstance* self = way->self;
    g_dbus_connection_call(
        self->connection_, self->name_.c_str(), self->path_.c_str(), kInterface, "ExecuteCallback",
        g_variant_new("(ass)", &argv, line.cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        int(self->answer_wait_.count()), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* way = static_cast<Way*>(data);
          GError* error = nullptr;
          if (GVariant* reply =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error))
            g_variant_unref(reply);
          if (error) {
            log::event(log::Level::Warn, kLogTarget,
                       std::string("the instance that took the name did not take what this one "
                                   "carried: ") +
                           error->message);
            g_error_free(error);
            way->not_taken.push_back(way->next);
          }
          ++way->next;
          give_way_step(way);
        },
        way);
  }

  static std::string default_name(std::string_view identifier) {
    std::string name(identifier);
    for (char& ch : name) {
      if (ch == '-') ch = '_';
    }
    return name + ".SingleInstance";
  }

 private:
  static constexpr int kHandOverAttempts = 20;
  // RequestName's flags: an instance lets the image a restart started take
  // the name from a launch that took it in the gap (one that could not see
  // the mark), which then gives way; neither queues.
  // A take (the restarted image's, or a launch's at a restart's bound)
  // lets no other replace it: of several launches at the bound one takes
  // the name, and those after it find it held and hand over. The instance
  // allows it again as it restarts.
  static constexpr guint32 kAllowReplacement = 1u;
  static constexpr guint32 kAsk = kAllowReplacement | 4u /* do not queue */;
  static constexpr guint32 kTakeBack = 4u | 2u /* replace the owner */;
  static constexpr guint32 kTakeAtBound = kTakeBack;
  static constexpr std::chrono::milliseconds kWaitNotice{3000};
  static constexpr int kReleaseTimeoutMs = 2'000;
  static constexpr int kBusIdTimeoutMs = 2'000;
  static constexpr std::chrono::milliseconds kFlushWait{2'000};
  // How long a restarted image waits for a launch that took its name in the
  // gap to let it go (one that knows of the restart does so at once).
  static constexpr std::chrono::milliseconds kRestartedNameWait{5'000};
  // How long a restarted image waits for the bus's answers over the
  // connection the image before passed on.
  static constexpr std::chrono::milliseconds kRestartOwnerWait{3'000};
  // What a restarted image that finds its name another launch's does.
  static constexpr const char* kGivesWay =
      "this image hands what it carries over to the one that holds it, which stays the "
      "instance, and ends";
  // How often a launch that waits for a restarted image looks at the mark.
  static constexpr std::chrono::milliseconds kMarkLooks{50};

  // The name taken from this instance by the image a restart started: the
  // app gives way to it, once its main loop runs.
  void watch_name_lost() {
    if (!replaced_) return;
    name_lost_ = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameLost",
        "/org/freedesktop/DBus", name_.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) {
          auto* self = static_cast<SingleInstance*>(data);
          // Not the instance (it handed over), or it let the name go itself:
          // as it quits, or a moment in a restart's gap (it holds it again).
          if (!self->registration_ || self->released_.load() || self->replaced_told_ ||
              self->name_owner() == g_dbus_connection_get_unique_name(self->connection_))
            return;
          self->replaced_told_ = true;
          log::event(log::Level::Warn, kLogTarget,
                     "the restarted instance took its name back from this one, which had taken it "
                     "while that one restarted: this one hands what it carries over to it, and "
                     "quits");
          self->replaced_();
        },
        this, nullptr);
  }

  // The id of the bus this process is on, asked once: a restart's mark
  // names it, and a launch believes only a mark of its own bus (the folder
  // is the user's, and each of the user's sessions has a bus of its own).
  // Empty where the bus did not tell it: no mark is written then, nor one
  // believed.
  const std::string& bus_id() {
    if (bus_id_) return *bus_id_;
    bus_id_.emplace();
    gtk::GErrorPtr error;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                    G_DBUS_CALL_FLAGS_NONE, kBusIdTimeoutMs, nullptr, error.out());
    if (!reply) {
      log::event(log::Level::Warn, kLogTarget,
                 std::string("the session bus did not tell its id (") + error.message() +
                     "): no restart of the instance on it is told to later launches");
      return *bus_id_;
    }
    const gchar* id = nullptr;
    g_variant_get(reply, "(&s)", &id);
    *bus_id_ = id ? id : "";
    g_variant_unref(reply);
    return *bus_id_;
  }

  // How long at most the instance's restart on this bus holds yet, within
  // this launch's one wait; nothing where none is under way.
  std::optional<std::chrono::milliseconds> restart_left() {
    // Most launches find no mark: they need not ask the bus for its id,
    // which a busy bus may take long to tell.
    struct stat named {};
    if (::lstat(marks_at_.front().c_str(), &named) != 0 || !S_ISREG(named.st_mode))
      return std::nullopt;
    const auto left = restart_mark_left(marks_at_.front(), bus_id());
    if (!left) return std::nullopt;
    return std::min(*left, std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline_ - SteadyClock::now()));
  }
  // The instance restarts: its mark holds.
  bool restart_elsewhere() { return restart_left().has_value(); }
  // The instance's restart passed its bound with the name not taken back.
  bool restart_overdue() {
    struct stat named {};
    if (::lstat(marks_at_.front().c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
    return restart_mark_overdue(marks_at_.front(), bus_id());
  }

  // The name was free only because the instance restarts: it goes back at
  // once, the object first, so that a call that comes meanwhile is
  // answered at once (no such object) rather than held by this launch.
  void stand_aside() {
    g_dbus_connection_unregister_object(connection_, registration_);
    registration_ = 0;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kReleaseTimeoutMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  // While the instance restarts its name is free until the restarted image
  // asks for it again: this launch waits for that owner (or for the mark to
  // go, should the restart be dropped or fail), within its one wait, and
  // is no instance meanwhile.
  void wait_out_a_restart() {
    if (!restart_elsewhere()) return;
    g_hand_over_stage.store(HandOverStage::LaterLaunch);
    const std::string self = g_dbus_connection_get_unique_name(connection_);
    const bool owned = await_owner(
        [&](const std::string& owner) { return !owner.empty() && owner != self; },
        [&](const char*, const char* new_owner) { return *new_owner && self != new_owner; },
        deadline_, [this] { return restart_elsewhere(); });
    if (!owned && SteadyClock::now() >= deadline_ && restart_elsewhere()) {
      std::fprintf(stderr,
                   "single instance: the running instance is restarting and had not taken this "
                   "launch after %s; this launch was not handed over\n",
                   wait_text().c_str());
      std::exit(1);
    }
  }

  // Whether this launch can show a window: it opens the display as the app
  // would next (once). Taken to be so where the app did not say.
  bool can_show_a_window() {
    auto core = core_.lock();
    return !core || !core->open_display || core->open_display();
  }

  // A launch that shows no window, while the instance restarts past its
  // bound (its image before's connection, which nothing reads, holds the
  // name, or none does): it waits, within its one wait, until another image
  // holds the name (a launch that took it at the bound, which removes the
  // mark, or the restarted image), to hand over to that one; else it ends,
  // not handed over.
  void wait_for_the_image_that_takes_it() {
    g_hand_over_stage.store(HandOverStage::LaterLaunch);
    const auto restarting = [this] { return restart_overdue() || restart_elsewhere(); };
    while (SteadyClock::now() < deadline_) {
      const bool overdue = restart_overdue();
      // Another image holds it, or no restart runs any more (the caller
      // finds who holds it, if any).
      if (!overdue && (!restart_elsewhere() || !name_owner().empty())) return;
      // Woken as the name changes hands, or the mark goes.
      (void)await_owner([](const std::string&) { return false; },
                        [](const char*, const char*) { return true; }, deadline_, restarting);
    }
    std::fprintf(stderr,
                 "single instance: the running instance is restarting and had not taken this "
                 "launch after %s; this launch was not handed over\n",
                 wait_text().c_str());
    std::exit(1);
  }

  // Exits, but returns when the name may be this launch's now: its owner was
  // gone by the time of the call and `may_retry`, an owner that refused it
  // because it quits no longer holds it, or a restart past its bound leaves
  // it to this launch (`take_from_`).
  void hand_over(bool may_retry) {
    // The name is another's: this is a later launch.
    g_hand_over_stage.store(HandOverStage::LaterLaunch);
    // Bus strings are UTF-8: the app says what its arguments become.
    if (!handed_) {
      const std::vector<std::string>& own = core_.lock()->argv;
      if (hand_over_args_) {
        auto texts = hand_over_args_(own);
        if (!texts) {
          std::fprintf(stderr, "single instance: %s\n", texts.error().chain_text().c_str());
          std::exit(1);
        }
        handed_ = std::move(*texts);
      } else {
        handed_.emplace();
        for (const std::string& a : own) handed_->push_back(utf8_lossy(a));
      }
    }
    GVariantBuilder argv;
    g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
    for (const std::string& a : *handed_) g_variant_builder_add(&argv, "s", a.c_str());
    std::error_code ec;
    std::string cwd = utf8_lossy(std::filesystem::current_path(ec).string());
    gtk::GErrorPtr error;
    std::string replier;
    // A restart past its bound: the name's owner is the image before's
    // connection, which nothing reads, and gives it up to this launch; one
    // that shows no window waits for whichever image takes it.
    if (may_retry && !lost_the_take_ && restart_overdue()) {
      if (std::string owner = name_owner(); !owner.empty()) {
        if (windowless_) return wait_for_the_image_that_takes_it();
        take_from_ = std::move(owner);
        return;
      }
    }
    // While the instance restarts, the name stays with its image before's
    // connection until the restarted image takes it: the call is answered
    // by the restart's bound, or the restart did not come back by then.
    const std::optional<std::chrono::milliseconds> restart = restart_left();
    const std::string owner = restart ? name_owner() : std::string();
    std::optional<SteadyClock::time_point> restart_ends;
    // A moment past it, so that the mark is no longer believed then.
    if (restart && !owner.empty())
      restart_ends = SteadyClock::now() + *restart + std::chrono::milliseconds(50);
    g_hand_over_stage.store(HandOverStage::CallOut);
    const bool taken = call_instance(g_variant_new("(ass)", &argv, cwd.c_str()), replier,
                                     error.out(), restart_ends);
    if (taken) std::exit(0);
    if (restart_ends && error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED) && may_retry &&
        !lost_the_take_ && SteadyClock::now() < deadline_ && !restart_elsewhere()) {
      // Its bound passed with the call unanswered: the image before's
      // connection gives its name up to this launch.
      g_hand_over_stage.store(HandOverStage::LaterLaunch);
      if (windowless_) return wait_for_the_image_that_takes_it();
      take_from_ = owner;
      return;
    }
    // Answered, it did not act on it; unanswered within the wait, it may
    // still, and the launch ends saying so.
    if (!error.matches(G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
      g_hand_over_stage.store(HandOverStage::LaterLaunch);
    gtk::GText remote(g_dbus_error_get_remote_error(error.get()));
    std::string_view remote_name = remote.empty() ? std::string_view() : remote.get();
    // No object of ours: a launch that held the name a moment while the
    // instance restarts, and lets it go.
    bool owner_gone = error.matches(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                      error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                      error.matches(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                      error.matches(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                      error.matches(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE);
    if (may_retry && owner_gone && SteadyClock::now() < deadline_) {
      // No instance holds the name: one that shows no window waits for the
      // restarted image, or for a launch that takes the name at its bound,
      // while the instance restarts; else none will come.
      if (windowless_ && name_owner().empty()) {
        if (restart_elsewhere() || restart_overdue())
          wait_for_the_image_that_takes_it();
        else
          alone_ = true;
      }
      return;
    }
    if (remote_name == kSingleInstanceQuitting || remote_name == kSingleInstanceRestarting) {
      // It refuses because it ends or restarts, but may hold the name a
      // while longer (its release got no answer, or it has not ended yet),
      // and another refused launch may take it first: this one goes on once
      // that owner no longer holds it, within the one wait (to the
      // restarted image, which takes the name again).
      if (wait_until_not_owned_by(replier, deadline_)) return;
      std::fprintf(stderr,
                   "single instance: the running instance is %s but still held its name "
                   "after %s; this launch was not handed over\n",
                   remote_name == kSingleInstanceQuitting ? "quitting" : "restarting",
                   wait_text().c_str());
    } else if (remote_name == kSingleInstanceFailed) {
      g_dbus_error_strip_remote_error(*error.out());
      std::fprintf(stderr, "single instance: the running instance did not take this launch: %s\n",
                   error.message());
    } else if (error.matches(G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      std::fprintf(stderr,
                   "single instance: the running instance did not answer within %s; it may "
                   "still act on this launch\n",
                   wait_text().c_str());
    } else {
      std::fprintf(stderr, "single instance: the running instance did not take this launch: %s\n",
                   error.message());
    }
    std::exit(1);
  }

  // Past a few seconds into the launch's wait, one line says that it waits:
  // a slow instance would otherwise leave it silent for up to a minute.
  void attach_notice(GMainContext* context) {
    if (noticed_) return;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(notice_at_ - SteadyClock::now());
    GSource* notice = g_timeout_source_new(guint(std::max<long long>(left.count(), 0)));
    g_source_set_callback(
        notice,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<SingleInstance*>(data);
          if (!self->noticed_) {
            self->noticed_ = true;
            // While the instance restarts, no image of it may hold the name:
            // the words say what this launch waits for, and how long at most.
            if (const auto left = self->restart_left())
              std::fprintf(stderr,
                           "single instance: the instance is restarting; this launch waits for "
                           "it to start again, at most %lld s more\n",
                           std::max<long long>((left->count() + 999) / 1000, 1));
            else
              std::fprintf(stderr,
                           "single instance: waiting for the running instance to take this "
                           "launch\n");
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(notice, context);
    g_source_unref(notice);  // the context holds it until it goes
  }

  // The hand-over's call, answered or not by the end of the launch's wait.
  // `replier` is the unique name of whoever answered.
  // Given `give_up_at`, a call still unanswered then is dropped (the error
  // says cancelled).
  bool call_instance(GVariant* parameters, std::string& replier, GError** error,
                     std::optional<SteadyClock::time_point> give_up_at = std::nullopt) {
    OwnContext context;
    GDBusMessage* call =
        g_dbus_message_new_method_call(name_.c_str(), path_.c_str(), kInterface, "ExecuteCallback");
    g_dbus_message_set_body(call, parameters);
    struct Answer {
      GDBusMessage* reply = nullptr;
      GError* error = nullptr;
      bool done = false;
    } answer;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
    const auto cancel =
        gtk::GObjectPtr<GCancellable>::adopt(give_up_at ? g_cancellable_new() : nullptr);
    g_dbus_connection_send_message_with_reply(
        connection_, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
        int(std::max<long long>(left.count(), 1)), nullptr, cancel.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          a->reply = g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source),
                                                                      result, &a->error);
          a->done = true;
        },
        &answer);
    g_object_unref(call);
    attach_notice(context.get());
    GSource* bound = nullptr;
    if (give_up_at) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(
          std::max(*give_up_at - SteadyClock::now(), SteadyClock::duration::zero()));
      bound = g_timeout_source_new(guint(until.count()));
      g_source_set_callback(
          bound,
          [](gpointer data) -> gboolean {
            g_cancellable_cancel(static_cast<GCancellable*>(data));
            return G_SOURCE_REMOVE;
          },
          cancel.get(), nullptr);
      g_source_attach(bound, context.get());
    }
    while (!answer.done) g_main_context_iteration(context.get(), TRUE);
    if (bound) {
      g_source_destroy(bound);  // never to run once the canceller is gone
      g_source_unref(bound);
    }
    bool ok = false;
    if (answer.reply) {
      if (const gchar* sender = g_dbus_message_get_sender(answer.reply)) replier = sender;
      ok = !g_dbus_message_to_gerror(answer.reply, error);
      g_object_unref(answer.reply);
    } else {
      g_propagate_error(error, answer.error);
    }
    return ok;
  }

  std::string wait_text() const {
    const long long ms = answer_wait_.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  }

  // The unique name that owns the name now; empty when none does.
  std::string name_owner() {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner ? owner : "";
    g_variant_unref(reply);
    return out;
  }

  // Whether `owner` (a unique name; empty: whoever holds it) no longer holds
  // the name by `until`, told by the bus as the name changes hands
  // (NameOwnerChanged): it went free, or another took it.
  bool wait_until_not_owned_by(const std::string& owner, SteadyClock::time_point until) {
    return await_owner(
        [&](const std::string& now) { return now.empty() || (!owner.empty() && now != owner); },
        [&](const char* old_owner, const char* new_owner) {
          return owner.empty() ? !*new_owner : owner == old_owner;
        },
        until);
  }

  // Waits, in a context of its own, until the name changes hands as
  // `changed(old owner, new owner)` wants, or its owner as the watch begins
  // is as `holds` wants (asked once the signal is watched, so that a change
  // just before is not missed); at most until `until`, and while `still`,
  // asked every kMarkLooks, holds. Whether it came.
  bool await_owner(const std::function<bool(const std::string&)>& holds,
                   const std::function<bool(const char*, const char*)>& changed,
                   SteadyClock::time_point until, const std::function<bool()>& still = {}) {
    OwnContext context;
    struct Watch {
      const std::function<bool(const char*, const char*)>& changed;
      bool came = false;
    } watch{changed};
    guint id = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", name_.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          auto* w = static_cast<Watch*>(data);
          const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
          g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
          if (w->changed(old_owner, new_owner)) w->came = true;
        },
        &watch, nullptr);
    if (holds(name_owner())) watch.came = true;
    if (!restarted_) attach_notice(context.get());
    while (!watch.came && SteadyClock::now() < until && (!still || still()))
      context.iterate(still ? std::min(until, SteadyClock::now() + kMarkLooks) : until);
    g_dbus_connection_signal_unsubscribe(connection_, id);
    return watch.came;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    if (std::string_view(method) != "ExecuteCallback") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.SingleInstance.DBus.Error",
                                                 "unknown method");
      return;
    }
    LaunchReply reply(std::make_shared<LaunchReply::State>(invocation));
    auto core = self->core_.lock();
    if (self->quitting_.load() || !core || !self->handler_) return reply.refused();
    GVariantIter* iter = nullptr;
    const gchar* cwd = nullptr;
    g_variant_get(parameters, "(as&s)", &iter, &cwd);
    std::vector<std::string> argv;
    const gchar* arg = nullptr;
    while (g_variant_iter_loop(iter, "&s", &arg)) argv.emplace_back(arg);
    g_variant_iter_free(iter);
    std::string dir = cwd ? cwd : "";
    App app(core);
    self->handler_(app, std::move(argv), std::move(dir), std::move(reply));
  }

  SecondLaunchHandler handler_;
  std::optional<std::string> bus_name_;
  // The running instance answers once it has acted on the arguments, which
  // waits for its page while it starts, and a start under load can take a
  // good while.
  std::chrono::milliseconds answer_wait_;
  HandOverArgs hand_over_args_;
  std::function<void()> became_instance_;
  std::function<void()> bus_closed_;
  std::function<void()> replaced_;
  // A restarted image that is not the instance after all (its variables
  // not believed, or a launch took the name past the restart's bound).
  std::function<void()> not_the_instance_;
  guint name_lost_ = 0;
  bool replaced_told_ = false;
  std::optional<std::vector<std::string>> handed_;  // what a hand-over carries
  std::string name_;
  std::string path_;
  // Where a restart of the instance is told (a launch reads the first), and
  // the marks this one's restart holds.
  std::vector<std::filesystem::path> marks_at_;
  std::vector<RestartMark> marks_;
  // The id of this process's bus, once asked.
  std::optional<std::string> bus_id_;
  bool restarted_ = false;  // the instance, restarted: it takes its name again
  // The image before of a restart that passed its bound: this launch takes
  // the name from that connection.
  std::string take_from_;
  // Another launch took it there first: this one hands over to that one.
  bool lost_the_take_ = false;
  // It has no window to show (its display did not open as it was to take
  // the name at a restart's bound): it hands over to whichever image takes
  // the name.
  bool windowless_ = false;
  // Nor does any instance hold the name, or a restart run that would take
  // it: the app ends, saying so.
  bool alone_ = false;
  // Whether the name, once this one holds it, may be taken from it.
  bool replaceable_ = false;
  // A later launch's one wait, and when it says that it waits.
  SteadyClock::time_point deadline_;
  SteadyClock::time_point notice_at_;
  bool noticed_ = false;
  std::weak_ptr<AppCore> core_;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  std::atomic<bool> released_{false};
  std::atomic<bool> quitting_{false};
  std::atomic<bool> holding_for_restart_{false};
};

}  // namespace

std::shared_ptr<Plugin> opener_plugin() {
  return make_opener();
}
std::shared_ptr<Plugin> clipboard_plugin() {
  return make_clipboard();
}
std::shared_ptr<Plugin> dialog_plugin() {
  return make_dialog();
}
std::shared_ptr<Plugin> notification_plugin() {
  return make_notification();
}
std::shared_ptr<Plugin> process_plugin() {
  return make_process();
}
std::shared_ptr<Plugin> single_instance_plugin(
    SecondLaunchHandler on_second_launch, std::optional<std::string> bus_name,
    std::chrono::milliseconds answer_wait, HandOverArgs hand_over_args,
    std::function<void()> became_instance, std::function<void()> bus_closed,
    std::function<void()> replaced, std::function<void()> not_the_instance) {
  return std::make_shared<SingleInstance>(std::move(on_second_launch), std::move(bus_name),
                                          answer_wait, std::move(hand_over_args),
                                          std::move(became_instance), std::move(bus_closed),
                                          std::move(replaced), std::move(not_the_instance));
}

void give_way_to_the_instance(Plugin& plugin, std::vector<HandedLine> lines,
                              std::function<void(std::vector<std::size_t>)> done) {
  if (auto* guard = dynamic_cast<SingleInstance*>(&plugin))
    return guard->give_way(std::move(lines), std::move(done));
  std::vector<std::size_t> all(lines.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  done(std::move(all));
}

void release_single_instance(const App& app) {
  if (auto* guard = dynamic_cast<SingleInstance*>(app.plugin("single-instance").get()))
    guard->release();
}

void flush_single_instance(const App& app) {
  if (auto* guard = dynamic_cast<SingleInstance*>(app.plugin("single-instance").get()))
    guard->flush();
}

void flush_single_instance(Plugin& plugin, std::chrono::milliseconds bound) {
  if (auto* guard = dynamic_cast<SingleInstance*>(&plugin)) guard->flush(bound);
}

Result<void> open_with_default_app(const std::string& path_or_url) {
  std::string uri = uri_of(path_or_url);
  gtk::GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) {
    return std::unexpected(Error("failed to open " + path_or_url + ": " + error.message()));
  }
  return {};
}

Result<void> reveal_in_file_manager(const std::string& path) {
  std::string uri = uri_of(path);
  gtk::GErrorPtr error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (bus) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // No file manager service: open the folder instead.
  return open_with_default_app(std::filesystem::path(path).parent_path().string());
}

std::optional<Image> clipboard_image(const App& app) {
  std::optional<Image> out;
  app.core()->on_main_wait([&] {
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!pixbuf) return;
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf)
                          ? GDK_PIXBUF(g_object_ref(pixbuf))
                          : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    if (!rgba) return;
    Image image;
    image.width = guint32(gdk_pixbuf_get_width(rgba));
    image.height = guint32(gdk_pixbuf_get_height(rgba));
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
    image.rgba.reserve(std::size_t(image.width) * image.height * 4);
    for (guint32 y = 0; y < image.height; ++y) {
      const guint8* row = pixels + std::size_t(y) * stride;
      image.rgba.insert(image.rgba.end(), row, row + std::size_t(image.width) * 4);
    }
    g_object_unref(rgba);
    out = std::move(image);
  });
  return out;
}

}  // namespace tavrin::webview
