#include "pdf/privacy_block.hpp"

namespace tavrin::pdf {

std::string write_privacy_blocks_json(std::span<const PrivacyBlockPayload> blocks) {
  json::Writer w;
  w.buffer().reserve(16 + blocks.size() * 96);
  w.begin_array();
  for (const PrivacyBlockPayload& block : blocks) json::Codec<PrivacyBlockPayload>::write(w, block);
  w.end_array();
  return w.take();
}

json::Decoded<std::vector<PrivacyBlockPayload>> read_privacy_blocks_json(std::string_view text) {
  return json::read_text<std::vector<PrivacyBlockPayload>>(text);
}

json::Decoded<std::vector<PrivacyBlockPayload>> read_privacy_blocks_value(
    const json::Value& value) {
  return json::read_value<std::vector<PrivacyBlockPayload>>(value);
}

}  // namespace tavrin::pdf
