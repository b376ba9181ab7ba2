// Document signatures: signing a file and checking a signed one, checking a
// seal from its text or from a picture of its QR code, the signatures and
// signed files the service knows. The service signs and verifies; these
// commands carry paths and records to it, and make the files it names
// openable by the page.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

// The first QR text that is a seal (begins with the exact seal prefix), in
// the order given; none when no text is.
std::optional<std::string> first_seal_text(std::vector<std::string> texts);

void register_document_commands(CommandRegistry& registry);

}  // namespace tavrin::app
