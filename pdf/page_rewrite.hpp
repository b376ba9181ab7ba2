// The rewrite of one page that carries privacy blocks, and the document-wide
// clean-up after all pages. Internal to the library: it exposes qpdf types.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "pdf/flate.hpp"
#include "pdf/memory_room.hpp"
#include "pdf/privacy_block.hpp"
#include "pdf/text_walk.hpp"

namespace tavrin::pdf {

// Images left out whole under a block, by the form that paints them (its
// resource name; empty for the page's own content) and their resource name:
// why their samples could not be had.
using LeftOutImages = std::map<std::pair<std::string, std::string>, std::string>;

// What the page rewrites removed, for the clean-up of the whole document.
struct RedactionLedger {
  // XObjects that a page no longer paints as they were (left out or replaced
  // by a cleared copy).
  std::set<QPDFObjGen> cleared_xobjects;
  // Annotations removed from pages.
  std::set<QPDFObjGen> removed_annotations;
  // Pages already rewritten; their resources are private to them.
  std::set<QPDFObjGen> rewritten_pages;
  // Font metrics read so far.
  std::map<QPDFObjGen, FontMetrics> fonts;
  // zlib state reused for every page.
  Flate flate;
  // Room for the decoded and the rewritten content of one page, reused for
  // the next.
  std::string content;
  std::string rewritten;
  // The page being rewritten, and the check of its large buffers.
  std::uint64_t page_index = 0;
  MemoryGuard guard;
  // The per-code advances of the last font measured, for the next page.
  PageRedactor::CodeAdvances advances;
  // Text operations of the page last rewritten that were removed whole (see
  // PageRedactor::unplaced).
  UnplacedCounts unplaced;
  // Images of the page last rewritten that were left out whole.
  LeftOutImages images_left_out;
  // The rewrites of the page's forms, by form and the way the blocks meet it
  // (see the form painter): a form painted many times over is rewritten
  // once for each distinct way, and the copies shared.
  struct FormRewrite {
    // Uninitialized when the form stays as it is.
    QPDFObjectHandle copy;
    // Left out whole: it cannot be read.
    bool dropped = false;
    // What the walk counted (PageRedactor::unplaced), before the form's
    // own name is given to its own text.
    UnplacedCounts unplaced;
    // Its images left out whole, likewise.
    LeftOutImages images_left_out;
  };
  std::map<std::string, FormRewrite> form_rewrites;
  // Where a form's content may paint, whatever its /BBox clips (see
  // PageRedactor::reach): in the space of its painting moved to put the
  // form's origin at the page's, by the form, that space's linear part and
  // the state it starts from. Kept for the whole pass: pages mostly share
  // their forms.
  struct FormReach {
    enum class Kind {
      Bounded,     // within `box`
      Everywhere,  // no bound (a cycle, the depth, a form that borrows resources)
      Unreadable,  // the form cannot be decoded: by its box, as readers clip it
    } kind = Kind::Everywhere;
    Box box = kNoBox;
  };
  std::map<std::string, FormReach> form_reaches;
};

// The blocks enlarged by 3 units on every side and clipped to the media box.
std::vector<MaskRect> mask_rects_for(const MaskRect& media,
                                     std::span<const PrivacyBlockPayload* const> blocks);

// The black rectangles, painted from the page's outer graphics state.
std::string mask_painting(std::span<const MaskRect> rects);

// "{page}: its content does not fit in the memory available (...)", the
// page named as "page index 3".
Error page_memory_error(std::string_view page, const MemoryShortage& shortage);

// Rewrites the page `ledger.page_index` names.
Result<void> redact_page(QPDF& pdf, QPDFObjectHandle page,
                         std::span<const PrivacyBlockPayload* const> blocks,
                         RedactionLedger& ledger);

// Removes what the rewritten pages left out from the rest of the document:
// form fields of removed widgets, and resource entries of other pages that
// keep a cleared XObject in the file without painting it.
void finish_redaction(QPDF& pdf, RedactionLedger& ledger);

}  // namespace tavrin::pdf
