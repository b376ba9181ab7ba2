// The invoke bridge: the script each page gets, and the native end of its
// script message handler (key check, access decision, routing, answers).
#include <cstdio>

#include "base/base64.hpp"
#include "base/json/writer.hpp"
#include "webview/gtk/core.hpp"
#include "webview/ipc.hpp"

namespace tavrin::webview::gtk {
namespace {

constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__webview) return;
  var ORIGIN = @ORIGIN@, KEY = @KEY@, ANY_ORIGIN = @ANY@, UNHELD = @UNHELD@;
  // Only the app's own pages get the key.
  if (!ANY_ORIGIN && location.protocol + '//' + location.host !== ORIGIN) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.@HANDLER@;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var parse = JSON.parse, stringify = JSON.stringify;
  var channels = new Map(), listeners = new Map();
  var nextChannel = 1, nextListener = 1;
  // This document's own: its calls may reach the app after its successor
  // committed, and must not pass for that one's.
  var DOC = String(performance.timeOrigin) + ':' + Math.random();

  // Calls made once the app is about to replace its process (a restart)
  // wait here, so that none is sent into the exec and lost; should the
  // restart wait on or be dropped after all, they go in order. Those the app
  // names (its quit) go all the same: they decide whether it restarts.
  var held = null;

  function send(text) {
    return post(text).then(function (reply) {
      var answer = parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function invoke(cmd, args) {
    var text;
    try {
      text = stringify({ cmd: String(cmd), payload: args === undefined ? {} : args, key: KEY, doc: DOC });
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (held && UNHELD.indexOf(String(cmd)) < 0) {
      console.info('webview: the app restarts; ' + String(cmd) + ' waits for it');
      return new Promise(function (resolve, reject) { held.push([text, resolve, reject]); });
    }
    return send(text);
  }

  function holdCalls() {
    if (!held) held = [];
  }

  function releaseCalls() {
    var waiting = held || [];
    held = null;
    waiting.forEach(function (call) { send(call[0]).then(call[1], call[2]); });
  }

  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = function () {};
      channels.set(this.id, this);
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }

  function listen(event, handler) {
    var id = nextListener++;
    listeners.set(id, { event: String(event), handler: handler });
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(function () {
      return function () {
        listeners.delete(id);
        return invoke('plugin:event|unlisten', { event: String(event), eventId: id }).catch(function () {});
      };
    }, function (e) {
      listeners.delete(id);
      throw e;
    });
  }

  // Whether a listener heard it: the native side keeps some events until one
  // has. A listener that returns a promise has it once that settles (it may
  // hold the event until it can show it), and the answer waits for it.
  function deliverEvent(name, payload) {
    var heard = false, holds = [];
    listeners.forEach(function (l) {
      if (l.event !== name && l.event !== '*') return;
      heard = true;
      try {
        var held = l.handler(payload, name);
        if (held && typeof held.then === 'function')
          holds.push(Promise.resolve(held).catch(function (e) { console.error(e); }));
      } catch (e) { console.error(e); }
    });
    return holds.length ? Promise.all(holds).then(function () { return true; }) : heard;
  }

  function deliverChannel(id, message) {
    var c = channels.get(id);
    if (!c) return;
    try { c.onmessage(message); } catch (e) { console.error(e); }
  }

  function deliverBytes(id, base64) {
    var raw = atob(base64), bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    deliverChannel(id, bytes.buffer);
  }

  Object.defineProperty(window, '__webview', {
    value: Object.freeze({
      invoke: invoke, listen: listen, Channel: Channel, origin: ORIGIN,
      _event: deliverEvent, _channel: deliverChannel, _bytes: deliverBytes,
      _hold: holdCalls, _release: releaseCalls
    }),
    writable: false, configurable: false, enumerable: false
  });
  if (@FREEZE@) Object.freeze(Object.prototype);
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string quoted(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

bool on_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

// Channel messages for one page of one web view; dropped once the page has
// changed.
class PageChannel final : public Channel::Sink {
 public:
  PageChannel(std::weak_ptr<AppCore> core, std::uint64_t webview_id, std::uint64_t page,
              std::uint32_t id)
      : core_(std::move(core)), webview_id_(webview_id), page_(page), id_(id) {}

  void send_json(std::string json_text) override {
    deliver("window.__webview&&window.__webview._channel(" + std::to_string(id_) + "," + json_text +
            ")");
  }
  void send_bytes(std::vector<std::uint8_t> bytes) override {
    deliver("window.__webview&&window.__webview._bytes(" + std::to_string(id_) + ",\"" +
            base64_encode(std::span<const std::uint8_t>(bytes)) + "\")");
  }

 private:
  void deliver(std::string script) {
    auto core = core_.lock();
    if (!core) return;
    core->on_main([core, id = webview_id_, page = page_, script = std::move(script)] {
      WindowEntry* w = core->find_webview(id);
      if (w && w->page == page) core->eval(*w, script);
    });
  }

  std::weak_ptr<AppCore> core_;
  std::uint64_t webview_id_, page_;
  std::uint32_t id_;
};

struct BridgeTarget {
  std::weak_ptr<AppCore> core;
  std::uint64_t webview_id;
};

void drop(AppCore& core, const char* why) {
  core.dropped.fetch_add(1);
  std::fprintf(stderr, "webview: dropped a page call: %s\n", why);
}

// The page number of the document that drew `token`: the one shown now
// when it was first heard from since.
std::uint64_t document_page(WindowEntry& w, const std::string& token) {
  constexpr std::size_t kDocumentsKept = 8;
  if (token.empty()) return w.page;
  for (const auto& [known, page] : w.documents)
    if (known == token) return page;
  w.documents.emplace_back(token, w.page);
  if (w.documents.size() > kDocumentsKept) w.documents.pop_front();
  return w.page;
}

void route(AppCore& core, InvokeCall& call) {
  const std::string command = call.command;
  Responder responder = call.responder;
  if (std::string_view(command).starts_with(kPluginPrefix)) {
    std::string_view rest = std::string_view(command).substr(kPluginPrefix.size());
    std::size_t bar = rest.find('|');
    std::string_view name = rest.substr(0, bar);
    std::string_view sub =
        bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    for (const auto& plugin : core.plugins) {
      if (plugin->name() == name) {
        if (!plugin->handle(sub, call))
          responder.reject(json::Value("Command " + command + " not found"));
        return;
      }
    }
    responder.reject(json::Value("plugin " + std::string(name) + " not found"));
    return;
  }
  if (!core.invoke_handler || !core.invoke_handler(call)) {
    responder.reject(json::Value("Command " + command + " not found"));
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  std::shared_ptr<AppCore> core = target->core.lock();
  if (!core) return TRUE;
  if (!jsc_value_is_string(value)) {
    drop(*core, "not a text message");
    return TRUE;
  }
  GText text(jsc_value_to_string(value));
  std::optional<InvokeMessage> message = parse_invoke_message(text.get());
  if (!message) {
    drop(*core, "not an invoke message");
    return TRUE;
  }
  if (!same_key(message->key, core->invoke_key)) {
    drop(*core, "wrong or missing invoke key");
    return TRUE;
  }
  WindowEntry* w = core->find_webview(target->webview_id);
  if (!w || !w->webview) return TRUE;
  const char* uri = webkit_web_view_get_uri(w->webview);
  PageOrigin origin;
  origin.local = uri && on_origin(uri, core->origin);
  if (!origin.local) {
    if (!core->context.config.security.bridge_for_remote_pages) {
      drop(*core, "the page is not the app's own");
      return TRUE;
    }
    origin.url = uri ? uri : "";
  }

  std::uint64_t reply_id = core->next_reply_id++;
  core->replies[reply_id] = PendingReply{webkit_script_message_reply_ref(reply),
                                         GObjectPtr<JSCContext>::ref(jsc_value_get_context(value))};
  std::weak_ptr<AppCore> weak = core;
  Responder responder = Responder::to_text([weak, reply_id](bool ok, std::string answer) {
    auto c = weak.lock();
    if (!c) return;
    c->on_main([c, reply_id, ok, answer = LargeText(std::move(answer))] {
      c->answer(reply_id, ok, answer);
    });
  });

  AccessAuthority::Decision decision =
      core->context.authority->decide(message->command, w->label, w->label, origin);
  if (!decision.allowed) {
    responder.reject(json::Value(refusal_text(message->command)));
    return TRUE;
  }
  InvokeCall call;
  call.command = std::move(message->command);
  call.args = std::move(message->args);
  call.window_label = w->label;
  call.webview_label = w->label;
  call.page = document_page(*w, message->document);
  call.page_ended = call.page != w->page;
  call.grants = std::move(decision.grants);
  call.responder = responder;
  call.core = weak;
  call.make_channel = [weak, id = w->webview_id, page = call.page](std::uint32_t channel) {
    return Channel(std::make_shared<PageChannel>(weak, id, page, channel), channel);
  };
  route(*core, call);
  return TRUE;
}

}  // namespace

std::string bridge_script(std::string_view invoke_key, std::string_view origin, bool any_origin,
                          bool freeze_prototype, const std::vector<std::string>& unheld) {
  std::string script(kBridgeScript);
  std::string names = "[";
  for (const std::string& name : unheld) {
    if (names.size() > 1) names += ',';
    names += quoted(std::string_view(name));
  }
  names += ']';
  replace_all(script, "@UNHELD@", names);
  replace_all(script, "@ORIGIN@", quoted(origin));
  replace_all(script, "@KEY@", quoted(invoke_key));
  replace_all(script, "@ANY@", any_origin ? "true" : "false");
  replace_all(script, "@HANDLER@", kMessageHandler);
  replace_all(script, "@FREEZE@", freeze_prototype ? "true" : "false");
  return script;
}

void attach_bridge(AppCore& core, WindowEntry& w, WebKitUserContentManager* manager) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler,
                                                                         nullptr);
  auto* target = new BridgeTarget{core.weak_from_this(), w.webview_id};
  g_signal_connect_data(
      manager, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
      G_CALLBACK(on_message), target,
      [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); }, GConnectFlags(0));
}

}  // namespace tavrin::webview::gtk
