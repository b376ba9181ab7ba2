// Small forgiving helpers on qpdf objects: none of them fails; a value of the
// wrong kind or a reference that leads nowhere gives a neutral value.
// Internal to the library: it exposes qpdf types.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "pdf/font_metrics.hpp"
#include "pdf/text_walk.hpp"

namespace tavrin::pdf {

// The object itself, or what its references lead to; the null object for a
// reference to nothing or a cycle of references.
QPDFObjectHandle resolve_object_reference(QPDFObjectHandle object);

// An integer (to the nearest float) or a real, after resolving references.
std::optional<float> number_of(QPDFObjectHandle object);
// Element `index` of an array as a number; 0 past the end or for a non-number.
float array_number_at(QPDFObjectHandle array, int index);
// The elements of an array; nothing for any other kind.
std::optional<std::vector<QPDFObjectHandle>> array_or_none(QPDFObjectHandle object);

// Walks an object depth first and records each referenced object once: new
// ids go into `seen` and onto `pending`; referenced objects are not entered.
void collect_object_references(QPDFObjectHandle object, std::set<QPDFObjGen>& seen,
                               std::vector<QPDFObjGen>& pending);
// Every object id that the trailer reaches through references.
std::set<QPDFObjGen> reachable_objects(QPDF& pdf);

// "Null", "Boolean", "Integer", "Real", "Name", "String", "Array",
// "Dictionary", "Stream"; "Reference" for an indirect object when
// `reference_counts` is set.
std::string_view kind_name(QPDFObjectHandle object, bool reference_counts = false);
// "object has wrong type; expected type {expected} but found type {found}".
Error type_error(std::string_view expected, std::string_view found);

// The metrics of one font dictionary; never fails.
FontMetrics read_font_metrics(QPDFObjectHandle font);
// Metrics of font objects already read, by object id: pages usually share
// their fonts.
using FontCache = std::map<QPDFObjGen, FontMetrics>;

// One entry per name in a /Font resource dictionary.
FontTable read_font_table(QPDFObjectHandle font_resources, FontCache* cache = nullptr);

// The page's media box as origin and size; 0 0 595 842 when none is usable.
MaskRect page_media_box(QPDFObjectHandle page);

}  // namespace tavrin::pdf
