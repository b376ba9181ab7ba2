// Privacy masking of PDF files: the text under each block is removed from the
// file and the block painted black; the applied blocks are stored in the file
// and can be read back. Every failure is an error chain whose full text
// (chain_text) names the failed step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "pdf/privacy_block.hpp"

namespace tavrin::pdf {

// Text near a block in a font whose glyphs cannot be placed one by one (no
// widths, no embedded TrueType program and not a standard font, or a
// character map the pass does not read): each such text operation that may
// reach a block is removed whole, words outside the block with it. Text whose
// glyphs are placed with some doubt (a code naming no glyph of its font)
// counts too where a glyph went only for that doubt.
struct UnplacedText {
  std::uint64_t page_index = 0;
  // The resource name of the form that shows the text; empty for the page's
  // own content.
  std::string form;
  std::string font;       // the font's resource name; empty when none was selected
  std::string base_font;  // its /BaseFont, empty when it names none
  std::size_t operations = 0;
  friend bool operator==(const UnplacedText&, const UnplacedText&) = default;
};

// An image under a block whose samples the pass could not read (a filter
// or colour space it does not decode, damaged data): it is left out whole,
// and what shows around the block with it.
struct LeftOutImage {
  std::uint64_t page_index = 0;
  // The resource name of the form that paints it; empty for the page's own
  // content.
  std::string form;
  std::string image;  // its resource name
  std::string reason;
  friend bool operator==(const LeftOutImage&, const LeftOutImage&) = default;
};

// What a masking pass could not do exactly, beside its result.
struct RedactionReport {
  // By page, then form, font and base font name.
  std::vector<UnplacedText> unplaced_text;
  // By page, then form and image name.
  std::vector<LeftOutImage> images_left_out;
};

// The masked document as a complete single-revision file, or the error.
// Works in memory only. `report`, when given, receives what could not be
// done exactly.
Result<std::string> redact_pdf_bytes(std::string_view input,
                                     std::span<const PrivacyBlockPayload> blocks,
                                     RedactionReport* report = nullptr);

// Creates the directory that is to hold `path`, with any missing parents.
Result<void> ensure_parent_directory(const std::filesystem::path& path);

// Reads `input` whole, masks it and replaces `output` atomically; input and
// output may be the same file. A failure leaves an existing output whole.
Result<void> apply_pdf_privacy_mask(const std::filesystem::path& input,
                                    const std::filesystem::path& output,
                                    std::span<const PrivacyBlockPayload> blocks,
                                    RedactionReport* report = nullptr);

// The block list stored in a masked PDF; empty for a file never masked.
Result<std::vector<PrivacyBlockPayload>> read_pdf_redaction_blocks(
    const std::filesystem::path& path);

}  // namespace tavrin::pdf

template <>
inline constexpr auto tavrin::json::record_of<tavrin::pdf::UnplacedText> =
    json::record("UnplacedText", json::member("page_index", &tavrin::pdf::UnplacedText::page_index),
                 json::member("form", &tavrin::pdf::UnplacedText::form),
                 json::member("font", &tavrin::pdf::UnplacedText::font),
                 json::member("base_font", &tavrin::pdf::UnplacedText::base_font),
                 json::member("operations", &tavrin::pdf::UnplacedText::operations));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::pdf::LeftOutImage> =
    json::record("LeftOutImage", json::member("page_index", &tavrin::pdf::LeftOutImage::page_index),
                 json::member("form", &tavrin::pdf::LeftOutImage::form),
                 json::member("image", &tavrin::pdf::LeftOutImage::image),
                 json::member("reason", &tavrin::pdf::LeftOutImage::reason));
