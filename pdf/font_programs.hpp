// The encodings that embedded Type 1 and compact (CFF) font programs carry,
// read as poppler reads them: where a simple font names no base encoding,
// poppler takes the program's own, and places the font's glyphs by it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::pdf {

struct ProgramEncoding {
  enum class Kind {
    Standard,  // the program gives StandardEncoding, or names none
    Names,     // `names`, where `named` is set
    Unread,    // the program cannot be read as poppler reads it
  } kind = Kind::Unread;
  // 256 entries where the kind is Names.
  std::vector<std::string> names;
  std::vector<bool> named;
};

// A Type 1 program (as a PDF embeds it, or in PFB segments): the /Encoding of
// its clear text, within its first 100 lines.
ProgramEncoding type1_program_encoding(std::string_view program);

// A compact font program whose first font is not CID-keyed: its built-in
// encoding through its charset (the codes it leaves out not named, which
// poppler fills from StandardEncoding).
ProgramEncoding cff_program_encoding(std::string_view program);

}  // namespace tavrin::pdf
