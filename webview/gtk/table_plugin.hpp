// A plug-in made of a table of commands, each answering through the call's
// responder. Internal to the framework.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "webview/app.hpp"

namespace tavrin::webview::gtk {

class TablePlugin : public Plugin {
 public:
  using Command = std::function<void(InvokeCall&)>;
  explicit TablePlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool handle(std::string_view command, InvokeCall& call) override {
    auto it = commands_.find(command);
    if (it == commands_.end()) return false;
    it->second(call);
    return true;
  }
  TablePlugin& on(std::string command, Command fn) {
    commands_.insert_or_assign(std::move(command), std::move(fn));
    return *this;
  }

 private:
  std::string name_;
  std::map<std::string, Command, std::less<>> commands_;
};

// Small readers of plug-in arguments.
inline const std::string* text_arg(const InvokeCall& call, std::string_view key) {
  const json::Value* v = call.args.find(key);
  return v ? v->if_string() : nullptr;
}
inline void reject_text(const InvokeCall& call, std::string text) {
  call.responder.reject(json::Value(std::move(text)));
}
inline void missing_arg(const InvokeCall& call, std::string_view key) {
  reject_text(call, "invalid args `" + std::string(key) + "` for command `" + call.command +
                        "`: command " + call.command + " missing required key " + std::string(key));
}

}  // namespace tavrin::webview::gtk
