// Commands whose work is done in the client itself: fixed answers, the app
// configuration, the install-link marker, the page's error reports and
// local file reads and writes.
#include "app/commands/client_commands.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "base/async/runtime.hpp"
#include "base/config.hpp"
#include "base/error_chain.hpp"
#include "base/fs.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"

namespace tavrin::app {

namespace {

void update_status(Command& cmd) {
  cmd.resolve(json::Value());
}

void voice_message_available(Command& cmd) {
  cmd.resolve(json::Value(true));
}

void answer_loaded_config(Command& cmd) {
  Result<AppConfig> config = load_app_config();
  if (!config) return cmd.fail(config.error());
  cmd.resolve_with(*config);
}

// Both may write the file (a first load creates it) and a save waits for
// fsync, so neither runs on the GUI thread.
void get_app_config(Command& cmd) {
  continue_off_gui_thread(cmd, answer_loaded_config);
}

void save_and_answer_config(Command& cmd) {
  std::optional<AppConfig> config = cmd.arg<AppConfig>("config");
  if (!config) return;
  if (Result<void> saved = save_app_config(*config); !saved) return cmd.fail(saved.error());
  // The answer is what the program will read from now on, defaults included.
  answer_loaded_config(cmd);
}

void update_app_config(Command& cmd) {
  continue_off_gui_thread(cmd, save_and_answer_config);
}

void log_frontend_error(Command& cmd) {
  auto level = cmd.arg<std::string>("level");
  if (!level) return;
  auto code = cmd.optional_arg<std::string>("code");
  if (!code) return;
  auto trace_id = cmd.optional_arg<std::string>("traceId");
  if (!trace_id) return;
  auto source = cmd.optional_arg<std::string>("source");
  if (!source) return;
  auto message = cmd.arg<std::string>("message");
  if (!message) return;
  std::string_view cut = cut_to_chars(*message, kFrontendMessageLimit);
  log::event(*level == "warning" ? log::Level::Warn : log::Level::Error, "frontend", cut,
             {{"message", cut},
              {"trace_id", trace_id->value_or("")},
              {"code", code->value_or("")},
              {"source", source->value_or("")}});
  cmd.resolve(json::Value());
}

struct InstallLinkFile {
  std::vector<std::string> taken;
};

}  // namespace
}  // namespace tavrin::app

template <>
inline constexpr auto tavrin::json::record_of<tavrin::app::InstallLinkFile> =
    json::record("InstallLinkFile", json::member("taken", &tavrin::app::InstallLinkFile::taken));

namespace tavrin::app {

namespace {

void take_install_link(Command& cmd) {
  continue_off_gui_thread(cmd, [](Command& c) {
    bool first_check = take_install_link_at(install_link_path());
    c.reply_json(first_check ? R"({"first_check":true,"link":null})"
                             : R"({"first_check":false,"link":null})");
  });
}

Task<void> read_pdf_bytes_task(Command cmd, std::string path) {
  Result<std::string> bytes =
      co_await cmd.env().runtime->blocking([&path] { return read_file(path); });
  if (!bytes) co_return cmd.fail(tavrin_error_from_display(bytes.error()));
  cmd.reply_json(bytes_as_json_text(*bytes));
}

// Inline by the table, but file work stays off the GUI thread: the handler
// hands the call to the blocking pool, which answers.
void read_pdf_bytes(Command& cmd) {
  auto path = cmd.arg<std::string>("path");
  if (!path) return;
  cmd.env().runtime->spawn(read_pdf_bytes_task(std::move(cmd), std::move(*path)));
}

Task<void> write_text_file_task(Command cmd, std::string path, std::string contents) {
  Result<void> written =
      co_await cmd.env().runtime->blocking([&] { return write_text_file_at(path, contents); });
  if (!written) co_return cmd.fail(tavrin_error_from_display(written.error()));
  cmd.resolve(json::Value());
}

void write_text_file(Command& cmd) {
  auto path = cmd.arg<std::string>("path");
  if (!path) return;
  auto contents = cmd.arg<std::string>("contents");
  if (!contents) return;
  cmd.env().runtime->spawn(
      write_text_file_task(std::move(cmd), std::move(*path), std::move(*contents)));
}

}  // namespace

std::string_view cut_to_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes never start a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::string bytes_as_json_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    unsigned v = static_cast<unsigned char>(bytes[i]);
    if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  }
  out.push_back(']');
  return out;
}

bool take_install_link_at(const Result<std::filesystem::path>& path) {
  if (!path) return false;
  InstallLinkFile file;
  bool first_check = false;
  if (Result<std::string> text = read_file(*path); !text) {
    first_check = true;
  } else if (auto parsed = json::read_text<InstallLinkFile>(*text)) {
    file = std::move(*parsed);
  }
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);
  if (Result<void> written = write_file_atomically(*path, json::write_text(file)); !written) {
    log::event(log::Level::Warn, "tavrin_lib::install_link",
               "install link: cannot remember what was taken: " + written.error().chain_text());
  }
  return first_check;
}

Result<void> write_text_file_at(const std::filesystem::path& path, std::string_view contents) {
  if (!path.is_absolute()) {
    return std::unexpected(Error("the path to write must be absolute: " + path.string()));
  }
  return write_file_atomically(path, contents);
}

void register_client_commands(CommandRegistry& registry) {
  registry.add_inline("update_status", update_status);
  registry.add_inline("voice_message_available", voice_message_available);
  registry.add_inline("get_app_config", get_app_config);
  registry.add_inline("update_app_config", update_app_config);
  registry.add_inline("log_frontend_error", log_frontend_error);
  registry.add_inline("take_install_link", take_install_link);
  registry.add_inline("read_pdf_bytes", read_pdf_bytes);
  registry.add_inline("write_text_file", write_text_file);
}

}  // namespace tavrin::app
