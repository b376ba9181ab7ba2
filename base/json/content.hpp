// Buffered content: JSON held by a reader that cannot yet tell what it reads
// (the members of a tagged record before its tag is known, the members a
// record spreads into a flattened member). Unlike Value, a map keeps its
// members in arrival order with repeated keys, so the record finally read
// from it still meets duplicates and the text's order.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/value.hpp"

namespace tavrin::json {

class Content {
 public:
  using Seq = std::vector<Content>;
  using Map = std::vector<std::pair<std::string, Content>>;

  Content() = default;  // null
  // A scalar or a string; arrays and objects go through of() or Seq / Map.
  explicit Content(Value leaf) : v_(std::move(leaf)) {}
  explicit Content(Seq items) : v_(std::move(items)) {}
  explicit Content(Map members) : v_(std::move(members)) {}

  // A copy of a parsed value; its objects come in key order.
  static Content of(const Value& v);
  // The content as a value, taken out: a repeated key keeps its last value.
  Value take_value();

  bool is_null() const;
  // Null or an empty map: what a word without a value accepts as its value.
  bool is_unit() const;
  Value* if_leaf() { return std::get_if<Value>(&v_); }
  const Value* if_leaf() const { return std::get_if<Value>(&v_); }
  Seq* if_seq() { return std::get_if<Seq>(&v_); }
  const Seq* if_seq() const { return std::get_if<Seq>(&v_); }
  Map* if_map() { return std::get_if<Map>(&v_); }
  const Map* if_map() const { return std::get_if<Map>(&v_); }

 private:
  std::variant<Value, Seq, Map> v_;
};

// The found-type text of decode errors ("sequence", "map", or the leaf's).
std::string found_text(const Content& c);

}  // namespace tavrin::json
