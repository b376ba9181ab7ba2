#include "pdf/redact.hpp"

#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include <map>

#include "pdf/objects.hpp"
#include "pdf/page_rewrite.hpp"

namespace tavrin::pdf {

namespace {

constexpr const char* kStoredBlocksKey = "/TavrinRedactions";

Error encrypted_error() {
  return Error("encrypted PDFs cannot be redacted");
}

}  // namespace

Result<std::string> redact_pdf_bytes(std::string_view input,
                                     std::span<const PrivacyBlockPayload> blocks,
                                     RedactionReport* report) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  std::vector<QPDFObjectHandle> pages;
  try {
    pdf.processMemoryFile("input", input.data(), input.size());
    if (pdf.getTrailer().hasKey("/Encrypt")) return std::unexpected(encrypted_error());
    pages = pdf.getAllPages();
  } catch (const QPDFExc& e) {
    // A file that needs a password is encrypted as well.
    if (e.getErrorCode() == qpdf_e_password) return std::unexpected(encrypted_error());
    return std::unexpected(Error(e.what()).context("load PDF"));
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()).context("load PDF"));
  }

  std::map<std::uint64_t, std::vector<const PrivacyBlockPayload*>> by_page;
  for (const PrivacyBlockPayload& block : blocks) by_page[block.page_index].push_back(&block);

  RedactionLedger ledger;
  std::vector<UnplacedText> unplaced;
  std::vector<LeftOutImage> left_out;
  for (const auto& [index, page_blocks] : by_page) {
    if (index >= pages.size())
      return std::unexpected(Error("page index " + std::to_string(index) + " not found"));
    ledger.page_index = index;
    Result<void> done = redact_page(pdf, pages[index], page_blocks, ledger);
    if (!done) return std::unexpected(done.error());
    for (const auto& [key, operations] : ledger.unplaced)
      unplaced.push_back({index, key.form, key.font, key.base_font, operations});
    for (const auto& [key, reason] : ledger.images_left_out)
      left_out.push_back({index, key.first, key.second, reason});
  }

  try {
    finish_redaction(pdf, ledger);
    QPDFObjectHandle trailer = pdf.getTrailer();
    trailer.removeKey("/TavrinProtectedBlocks");
    trailer.replaceKey(kStoredBlocksKey,
                       QPDFObjectHandle::newString(write_privacy_blocks_json(blocks)));
    // What a cross-reference stream or an incremental update leaves behind.
    for (const char* key :
         {"/DecodeParms", "/Filter", "/W", "/Index", "/Length", "/Type", "/Prev", "/XRefStm"})
      trailer.removeKey(key);
  } catch (const MemoryShortage& e) {
    // The clean-up reads the content of pages that share resources with a
    // rewritten one.
    return std::unexpected(page_memory_error("a page sharing resources with a masked one", e));
  } catch (const std::exception& e) {
    // Damage in objects first read by the clean-up (see redact_page).
    return std::unexpected(Error(e.what()).context("load PDF"));
  }

  // The writer writes one complete revision holding only the objects that
  // the trailer reaches: replaced content streams and removed objects stay
  // behind.
  try {
    // Written straight into the result, without a buffer to copy from.
    std::string out;
    out.reserve(input.size() + input.size() / 2);
    Pl_String sink("redacted PDF", nullptr, out);
    QPDFWriter writer(pdf);
    writer.setOutputPipeline(&sink);
    writer.write();
    if (report) {
      report->unplaced_text = std::move(unplaced);
      report->images_left_out = std::move(left_out);
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()).context("write PDF"));
  }
}

Result<std::vector<PrivacyBlockPayload>> read_pdf_redaction_blocks(
    const std::filesystem::path& path) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  QPDFObjectHandle stored;
  try {
    pdf.processFile(path.c_str());
    QPDFObjectHandle trailer = pdf.getTrailer();
    if (!trailer.hasKey(kStoredBlocksKey)) return std::vector<PrivacyBlockPayload>{};
    stored = trailer.getKey(kStoredBlocksKey);
    if (stored.isIndirect() || !stored.isString())
      return std::unexpected(
          type_error("String", kind_name(stored, true)).context("TavrinRedactions not a string"));
    json::Decoded<std::vector<PrivacyBlockPayload>> blocks =
        read_privacy_blocks_json(stored.getStringValue());
    if (!blocks)
      return std::unexpected(Error(blocks.error().text()).context("parse TavrinRedactions JSON"));
    return std::move(*blocks);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()).context("load PDF"));
  }
}

}  // namespace tavrin::pdf
