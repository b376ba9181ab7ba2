// A block list and a PDF through the masking pass. The input's first line is
// the block list as JSON (a default list when it does not read), the rest is
// the document. Besides no crash: a masked document reads back with exactly
// the blocks applied to it (a coordinate beyond a float's range is stored as
// null, and such a list does not read back), and masking it again succeeds.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "pdf/privacy_block.hpp"
#include "pdf/redact.hpp"

namespace {

using namespace tavrin;
using fuzz::check;

const std::vector<pdf::PrivacyBlockPayload> kDefaultBlocks = {{"whole", 0, 0, 0, 612, 792},
                                                              {"corner", 0, 50, 700, 200, 40}};

std::string describe(const std::vector<pdf::PrivacyBlockPayload>& blocks) {
  return pdf::write_privacy_blocks_json(blocks);
}

bool in_float_range(const pdf::PrivacyBlockPayload& b) {
  return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) &&
         std::isfinite(b.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  std::string_view head =
      newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
  std::string_view document = newline == std::string_view::npos ? input : input.substr(newline + 1);
  auto read = pdf::read_privacy_blocks_json(head);
  const std::vector<pdf::PrivacyBlockPayload> blocks = read ? *read : kDefaultBlocks;

  auto masked = pdf::redact_pdf_bytes(document, blocks);
  if (!masked) return 0;

  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("tavrin-fuzz-pdf-" + std::to_string(::getpid()) + ".pdf");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(masked->data(), static_cast<std::streamsize>(masked->size()));
  }
  auto stored = pdf::read_pdf_redaction_blocks(path);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);  // nothing of the run stays behind
  if (std::all_of(blocks.begin(), blocks.end(), in_float_range)) {
    check(stored.has_value(), "a masked document's blocks do not read back",
          stored ? std::string() : stored.error().chain_text());
    check(describe(*stored) == describe(blocks), "a masked document stores other blocks",
          describe(*stored) + "\n" + describe(blocks));
  } else {
    check(!stored && stored.error().chain_text().starts_with("parse TavrinRedactions JSON: "),
          "a stored list with a null coordinate reads back",
          stored ? describe(*stored) : stored.error().chain_text());
  }
  auto again = pdf::redact_pdf_bytes(*masked, blocks);
  check(again.has_value(), "a masked document cannot be masked again",
        again ? std::string() : again.error().chain_text());
  return 0;
}
