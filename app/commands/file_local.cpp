#include "app/commands/file_local.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/error_chain.hpp"
#include "base/fs.hpp"
#include "base/json/value.hpp"
#include "pdf/privacy_block.hpp"
#include "pdf/redact.hpp"

namespace tavrin::app {
// What a mask answers where it could not place every covered glyph, or read
// an image under a block.
struct MaskOutcome {
  std::vector<pdf::UnplacedText> text_removed_whole;
  std::optional<std::vector<pdf::LeftOutImage>> images_removed_whole;
};
}  // namespace tavrin::app

template <>
inline constexpr auto tavrin::json::record_of<tavrin::app::MaskOutcome> = json::record(
    "MaskOutcome",
    json::member("text_removed_whole", &tavrin::app::MaskOutcome::text_removed_whole),
    json::member("images_removed_whole", &tavrin::app::MaskOutcome::images_removed_whole,
                 json::omit_if_absent));

namespace tavrin::app {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHashBlock = 64 * 1024;
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

// The system's text with its number, as the page has always shown it.
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string failed(std::string_view step, const std::string& path, std::string_view reason) {
  return "Failed to " + std::string(step) + " " + path + ": " + std::string(reason);
}

std::string hex_lower(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Runs file work on the blocking pool and answers with the JSON text it
// gives, or the error payload of its message.
using LocalText = std::expected<std::string, TavrinError>;

void answer_text(Command& cmd, std::expected<LocalText, std::string> ended) {
  if (!ended) return cmd.fail(tavrin_error_from_display("file task failed: " + ended.error()));
  if (!*ended) return cmd.fail(ended->error());
  cmd.reply_json(std::move(**ended));
}

LocalText hash_text(const std::string& path) {
  auto digest = hash_regular_file(path);
  if (!digest) return std::unexpected(tavrin_error_from_display(digest.error()));
  return json::to_text(json::Value(std::move(digest->hex)));
}

// Facts a registration names: the content hash, the bytes hashed and the
// type from the name.
LocalText info_text(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(
        tavrin_error_from_display(failed("read file metadata", path, kNulInPath)));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(
        tavrin_error_from_display(failed("read file metadata", path, os_error_text(errno))));
  auto digest = hash_regular_file(path);
  if (!digest) return std::unexpected(tavrin_error_from_display(digest.error()));
  return "{\"hash\":" + json::to_text(json::Value(digest->hex)) +
         ",\"size\":" + std::to_string(digest->size) +
         ",\"file_type\":" + json::to_text(json::Value(file_type_of(path))) + "}";
}

LocalText mask_pdf(const std::string& input, const std::string& output,
                   const std::vector<pdf::PrivacyBlockPayload>& blocks) {
  if (auto made = pdf::ensure_parent_directory(output); !made)
    return std::unexpected(tavrin_error_from_display(made.error()));
  pdf::RedactionReport report;
  if (auto masked = pdf::apply_pdf_privacy_mask(input, output, blocks, &report); !masked)
    return std::unexpected(tavrin_error_from_display(masked.error()));
  // Null as ever where every covered glyph was placed and every covered
  // image read; text removed whole (words beside a block with it) and
  // images left out whole are named, so that the page can say so.
  if (report.unplaced_text.empty() && report.images_left_out.empty()) return std::string("null");
  MaskOutcome outcome{std::move(report.unplaced_text), std::nullopt};
  if (!report.images_left_out.empty())
    outcome.images_removed_whole = std::move(report.images_left_out);
  return json::write_text(outcome);
}

LocalText stored_blocks(const std::string& pdf_path) {
  auto blocks = pdf::read_pdf_redaction_blocks(pdf_path);
  if (!blocks) return std::unexpected(tavrin_error_from_display(blocks.error()));
  return pdf::write_privacy_blocks_json(*blocks);
}

Task<void> compute_file_hash(Command cmd) {
  auto path = cmd.arg<std::string>("filePath");
  if (!path) co_return;
  auto work = [&] { return hash_text(*path); };
  answer_text(cmd, co_await cmd.env().runtime->blocking_to_end(work));
}

Task<void> get_file_info(Command cmd) {
  auto path = cmd.arg<std::string>("filePath");
  if (!path) co_return;
  auto work = [&] { return info_text(*path); };
  answer_text(cmd, co_await cmd.env().runtime->blocking_to_end(work));
}

Task<void> apply_privacy_mask(Command cmd) {
  auto input = cmd.arg<std::string>("inputPath");
  if (!input) co_return;
  auto output = cmd.arg<std::string>("outputPath");
  if (!output) co_return;
  auto blocks = cmd.arg<std::vector<pdf::PrivacyBlockPayload>>("blocks");
  if (!blocks) co_return;
  auto work = [&] { return mask_pdf(*input, *output, *blocks); };
  answer_text(cmd, co_await cmd.env().runtime->blocking_to_end(work));
}

Task<void> read_privacy_blocks(Command cmd) {
  auto path = cmd.arg<std::string>("pdfPath");
  if (!path) co_return;
  auto work = [&] { return stored_blocks(*path); };
  answer_text(cmd, co_await cmd.env().runtime->blocking_to_end(work));
}

}  // namespace

// Opened without blocking and checked on the descriptor, so a FIFO or a
// device is never waited on or read, and the size is what was hashed.
std::expected<FileDigest, std::string> hash_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(failed("open file", path, kNulInPath));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(failed("open file", path, os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(failed("read file", path, os_error_text(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(failed("read file", path, os_error_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(failed("read file", path, "not a regular file"));

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(failed("read file", path, "SHA-256 is not available"));
  std::vector<unsigned char> buffer(kHashBlock);
  FileDigest digest;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed("read file", path, os_error_text(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    digest.size += static_cast<std::uint64_t>(n);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &length);
  digest.hex = hex_lower(out.data(), length);
  return digest;
}

// The last ordinary component ("." and trailing slashes skipped; "..", a
// bare root or nothing has no name); a leading dot alone starts no
// extension.
std::string file_type_of(std::string_view path) {
  std::string_view name;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") name = part;
    start = end + 1;
  }
  if (name.empty() || name == "..") return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view extension = name.substr(dot + 1);
  std::string lowered;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(extension.data(), static_cast<std::int32_t>(extension.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

void register_local_file_commands(CommandRegistry& registry) {
  registry.add_task("compute_file_hash", compute_file_hash);
  registry.add_task("get_file_info", get_file_info);
  registry.add_task("apply_privacy_mask", apply_privacy_mask);
  registry.add_task("read_privacy_blocks", read_privacy_blocks);
}

}  // namespace tavrin::app
