#include "app/commands/documents.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "app/shell/openable_paths.hpp"
#include "base/async/runtime.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/credentials.hpp"
#include "daemon-client/records/governance_requests.hpp"
#include "daemon-client/records/signatures.hpp"
#include "media/qr.hpp"

namespace tavrin::app {

namespace {

constexpr std::string_view kSealPrefix = "tavrin:seal:";

constexpr auto kDocumentRows = bridge_table(
    // The body is one JSON value on both roads, the signature's members in
    // key order in it.
    bridge<DocumentVerification>("verify_document", "POST", "/documents/verify", member("path"),
                                 member<DocumentSignature>("signature").or_null()),
    bridge<std::vector<KnownSignature>>("list_document_signatures", "GET", "/documents/signatures"),
    // The page gets the answer's `files` list alone.
    bridge<SignedFilesResponse>("list_signed_files", "GET", "/signed-files"),
    bridge<void>("remove_signed_file", "DELETE", "/signed-files/{hash}"));

// The signed file becomes openable before the page hears of it, so the page
// can open it at once; a failed signing registers nothing.
Task<void> sign_document(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto openable = cmd.state<shell::OpenablePaths>("openable");
  if (!openable) co_return;
  auto request = cmd.arg<SignDocumentRequest>("request");
  if (!request) co_return;
  Result<SignDocumentResponse> signed_file =
      co_await client->post<SignDocumentResponse>("/documents/sign", std::move(*request));
  if (signed_file) {
    std::vector<std::string> paths(1, signed_file->output_path);
    co_await openable->allow_all(*cmd.env().runtime, std::move(paths));
  }
  cmd.answer(signed_file);
}

// The seal text: the page's own text as given, else the first seal among the
// QR codes of the image file, else of the Base64 image. Decoding runs on the
// blocking pool; only a regular file is read.
Task<void> scan_document_seal(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto openable = cmd.state<shell::OpenablePaths>("openable");
  if (!openable) co_return;
  auto path = cmd.optional_arg<std::string>("path");
  if (!path) co_return;
  auto data = cmd.optional_arg<std::string>("dataB64");
  if (!data) co_return;
  auto text = cmd.optional_arg<std::string>("text");
  if (!text) co_return;
  VerifyQrRequest request;
  if (*text) {
    request.text = std::move(**text);
  } else {
    if (!*path && !*data)
      co_return cmd.fail(Error("scan_document_seal: provide an image or the seal text"));
    const std::optional<std::string>& file = *path;
    const std::optional<std::string>& base64 = *data;
    auto work = [&file, &base64] {
      if (file) return media::decode_qr_image_file(*file);
      return media::decode_qr_image(*base64);
    };
    Result<std::vector<std::string>> texts = co_await cmd.env().runtime->blocking(work);
    if (!texts) co_return cmd.fail(texts.error());
    std::optional<std::string> seal = first_seal_text(std::move(*texts));
    if (!seal) co_return cmd.fail(Error("no Tavrin seal found in the image"));
    request.text = std::move(*seal);
  }
  Result<QrVerification> verdict =
      co_await client->post<QrVerification>("/documents/verify-qr", std::move(request));
  if (verdict && verdict->twin_path) {
    std::vector<std::string> paths(1, *verdict->twin_path);
    co_await openable->allow_all(*cmd.env().runtime, std::move(paths));
  }
  cmd.answer(verdict);
}

}  // namespace

std::optional<std::string> first_seal_text(std::vector<std::string> texts) {
  for (std::string& text : texts) {
    if (text.starts_with(kSealPrefix)) return std::move(text);
  }
  return std::nullopt;
}

void register_document_commands(CommandRegistry& registry) {
  add_bridges(registry, kDocumentRows);
  registry.add_task("sign_document", sign_document);
  registry.add_task("scan_document_seal", scan_document_seal);
}

}  // namespace tavrin::app
