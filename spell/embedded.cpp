#include "spell/embedded.hpp"

#include <array>

// Each file becomes a read-only blob between two symbols; the build passes
// TAVRIN_DICT_DIR and makes this object depend on the files.
#define TAVRIN_EMBED(sym, file)                               \
  asm(".pushsection .rodata.tavrin_dict, \"a\", @progbits\n"  \
      ".balign 16\n"                                          \
      ".global " #sym "_begin\n.hidden " #sym "_begin\n" #sym \
      "_begin:\n"                                             \
      ".incbin \"" TAVRIN_DICT_DIR "/" file                   \
      "\"\n"                                                  \
      ".global " #sym "_end\n.hidden " #sym "_end\n" #sym     \
      "_end:\n"                                               \
      ".popsection\n");                                       \
  extern "C" const char sym##_begin[];                        \
  extern "C" const char sym##_end[];

TAVRIN_EMBED(tavrin_dict_en_us_aff, "en_US.aff")
TAVRIN_EMBED(tavrin_dict_en_us_dic, "en_US.dic")
TAVRIN_EMBED(tavrin_dict_pl_pl_aff, "pl_PL.aff")
TAVRIN_EMBED(tavrin_dict_pl_pl_dic, "pl_PL.dic")
TAVRIN_EMBED(tavrin_dict_fr_fr_aff, "fr_FR.aff")
TAVRIN_EMBED(tavrin_dict_fr_fr_dic, "fr_FR.dic")

namespace tavrin::spell {
namespace {

std::string_view blob(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::span<const EmbeddedDictionary> embedded_dictionaries() {
  static const std::array<EmbeddedDictionary, 3> table = {{
      {"en_US", blob(tavrin_dict_en_us_aff_begin, tavrin_dict_en_us_aff_end),
       blob(tavrin_dict_en_us_dic_begin, tavrin_dict_en_us_dic_end)},
      {"pl_PL", blob(tavrin_dict_pl_pl_aff_begin, tavrin_dict_pl_pl_aff_end),
       blob(tavrin_dict_pl_pl_dic_begin, tavrin_dict_pl_pl_dic_end)},
      {"fr_FR", blob(tavrin_dict_fr_fr_aff_begin, tavrin_dict_fr_fr_aff_end),
       blob(tavrin_dict_fr_fr_dic_begin, tavrin_dict_fr_fr_dic_end)},
  }};
  return table;
}

}  // namespace tavrin::spell
