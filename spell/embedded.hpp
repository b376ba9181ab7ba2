// The Hunspell dictionaries compiled into the executable (all UTF-8).
#pragma once

#include <span>
#include <string_view>

namespace tavrin::spell {

struct EmbeddedDictionary {
  std::string_view code;  // "en_US", "pl_PL", "fr_FR"
  std::string_view aff;
  std::string_view dic;
};

// In the order they enter the sources map: en_US, pl_PL, fr_FR.
std::span<const EmbeddedDictionary> embedded_dictionaries();

}  // namespace tavrin::spell
