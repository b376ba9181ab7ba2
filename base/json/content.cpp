#include "base/json/content.hpp"

#include "base/json/reader.hpp"

namespace tavrin::json {

Content Content::of(const Value& v) {
  if (const Array* a = v.if_array()) {
    Seq items;
    items.reserve(a->size());
    for (const Value& item : *a) items.push_back(of(item));
    return Content(std::move(items));
  }
  if (const Object* o = v.if_object()) {
    Map members;
    members.reserve(o->size());
    for (const auto& [k, item] : *o) members.emplace_back(k, of(item));
    return Content(std::move(members));
  }
  return Content(v);
}

Value Content::take_value() {
  if (Seq* items = if_seq()) {
    Array a;
    a.reserve(items->size());
    for (Content& item : *items) a.push_back(item.take_value());
    return Value(std::move(a));
  }
  if (Map* members = if_map()) {
    std::vector<Object::Entry> entries;
    entries.reserve(members->size());
    for (auto& [k, item] : *members) entries.emplace_back(std::move(k), item.take_value());
    return Value(Object::from_unsorted(std::move(entries)));
  }
  return std::move(std::get<Value>(v_));
}

bool Content::is_null() const {
  const Value* leaf = if_leaf();
  return leaf && leaf->is_null();
}

bool Content::is_unit() const {
  const Map* members = if_map();
  return is_null() || (members && members->empty());
}

std::string found_text(const Content& c) {
  if (const Value* leaf = c.if_leaf()) return found_text(*leaf);
  return c.if_seq() ? "sequence" : "map";
}

}  // namespace tavrin::json
