// The loops every record's codec runs over its member table.
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.hpp"

namespace tavrin::json::detail {
namespace {

// The members met so far in one object; records rarely have more than 64.
class SeenMembers {
 public:
  explicit SeenMembers(std::size_t n) {
    if (n > 64) more_.resize(n);
  }
  bool test(std::size_t i) const { return more_.empty() ? (bits_ >> i) & 1U : more_[i]; }
  // The members met, for records of up to 64.
  std::uint64_t bits() const { return bits_; }
  void set(std::size_t i) {
    if (more_.empty())
      bits_ |= std::uint64_t{1} << i;
    else
      more_[i] = true;
  }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> more_;
};

void* place(const MemberEntry& m, void* record) {
  return m.at(record);
}
const void* place(const MemberEntry& m, const void* record) {
  return m.at(const_cast<void*>(record));
}

// The index of the member a key names, or -1; aliases only after every key.
int find_key(const RecordEntry& rec, std::string_view key) {
  for (std::size_t i = 0; i < rec.size; ++i)
    if (!rec.members[i].spread && rec.members[i].key == key) return static_cast<int>(i);
  if (rec.aliases)
    for (std::size_t i = 0; i < rec.size; ++i)
      if (!rec.members[i].alias.empty() && rec.members[i].alias == key) return static_cast<int>(i);
  return -1;
}

std::string expected_text(const RecordEntry& rec) {
  return struct_text(rec.form, rec.name);
}
std::string length_text(const RecordEntry& rec) {
  return struct_length_text(rec.form, rec.name, rec.size);
}

bool omitted_member(const MemberEntry& m, const void* v) {
  if (m.write == WritePolicy::OmitIfDefault) return m.is_default(v);
  return m.write != WritePolicy::Always && m.ops->omitted(m.write, v);
}

// A member the object left out: fails unless it is optional (then emptied).
bool missing_member(void* out, const MemberEntry& m, std::string& err) {
  if (!m.ops->reset) {
    err = missing_field(m.key);
    return false;
  }
  m.ops->reset(place(m, out));
  return true;
}

// After the object: the first missing member without a default fails, then
// the flattened records are read from the members left over.
bool finish_members(void* out, const RecordEntry& rec, const SeenMembers& seen, Content::Map& rest,
                    std::string& err) {
  if (rec.size <= 64) {
    for (std::uint64_t left = rec.needed & ~seen.bits(); left != 0; left &= left - 1)
      if (!missing_member(out, rec.members[std::countr_zero(left)], err)) return false;
  } else {
    for (std::size_t i = 0; i < rec.size; ++i) {
      const MemberEntry& m = rec.members[i];
      if (m.spread || seen.test(i) || m.is_defaulted) continue;
      if (!missing_member(out, m, err)) return false;
    }
  }
  if (rec.spreads)
    for (std::size_t i = 0; i < rec.size; ++i) {
      const MemberEntry& m = rec.members[i];
      if (m.spread && !m.spread->read_pairs(rest, place(m, out), err)) return false;
    }
  return true;
}

bool read_member(const MemberEntry& m, const Value& v, void* out, std::string& err) {
  return m.ops->read_value(v, place(m, out), err);
}
bool read_member(const MemberEntry& m, Content& c, void* out, std::string& err) {
  return m.ops->read_buffered(c, place(m, out), err);
}

Content buffer_of(const Value& v) {
  return Content::of(v);
}
Content buffer_of(Content& c) {
  return std::move(c);
}

// Object form from a parsed object (key order) or a buffered map. The
// members of a flattened record are buffered in the order met.
template <class Pairs>
bool read_pairs(Pairs& pairs, void* out, const RecordEntry& rec, std::string& err) {
  SeenMembers seen(rec.size);
  Content::Map rest;
  for (auto& [k, item] : pairs) {
    int idx = find_key(rec, k);
    if (idx < 0) {
      if (rec.spreads) rest.emplace_back(std::move(k), buffer_of(item));
      continue;
    }
    const MemberEntry& m = rec.members[idx];
    if (seen.test(idx)) {
      err = duplicate_field(m.key);
      return false;
    }
    seen.set(idx);
    if (!read_member(m, item, out, err)) return false;
  }
  return finish_members(out, rec, seen, rest, err);
}

// Array form; a missing element without a default fails here, surplus ones
// with `surplus` as the expected text.
template <class Item>
bool read_seq(Item* items, std::size_t n, void* out, const RecordEntry& rec, std::string& err,
              std::string_view surplus) {
  for (std::size_t i = 0; i < rec.size; ++i) {
    const MemberEntry& m = rec.members[i];
    if (i >= n) {
      if (m.is_defaulted) continue;
      err = invalid_length(i, length_text(rec));
      return false;
    }
    if (!read_member(m, items[i], out, err)) return false;
  }
  if (n > rec.size) {
    err = invalid_length(n, surplus);
    return false;
  }
  return true;
}

bool read_object(TextReader& r, void* out, const RecordEntry& rec) {
  if (!r.begin_object()) return false;
  SeenMembers seen(rec.size);
  Content::Map rest;
  bool first = true, done = false;
  std::string_view key;
  // Text mostly gives the members in their order: the one after the last
  // matched is tried first, on its raw text.
  std::size_t next = 0;
  while (true) {
    std::string_view guess;
    if (rec.plain_keys && next < rec.size) guess = rec.members[next].key;
    bool guessed;
    if (!r.next_key(first, key, done, guess, guessed)) return false;
    if (done) break;
    int idx = guessed ? static_cast<int>(next) : find_key(rec, key);
    if (idx < 0) {
      if (rec.spreads) {
        rest.emplace_back(std::string(key), Content());
        if (!r.colon() || !r.read_content(rest.back().second)) return false;
      } else {
        if (!r.colon() || !r.skip_value()) return false;
      }
      continue;
    }
    const MemberEntry& m = rec.members[idx];
    if (seen.test(idx)) {
      r.settle_after_error('}');
      return r.fail_here(duplicate_field(m.key));
    }
    seen.set(idx);
    next = static_cast<std::size_t>(idx) + 1;
    if (!r.colon() || !m.ops->read_text(r, place(m, out))) return false;
  }
  std::string err;
  if (!finish_members(out, rec, seen, rest, err)) {
    r.settle_after_error('}');
    return r.fail_here(std::move(err));
  }
  return r.end_object();
}

bool read_array(TextReader& r, void* out, const RecordEntry& rec) {
  if (!r.begin_array()) return false;
  bool first = true, done = false;
  for (std::size_t i = 0; i < rec.size; ++i) {
    const MemberEntry& m = rec.members[i];
    if (!done && !r.next_element(first, done)) return false;
    if (done) {
      if (m.is_defaulted) continue;
      r.settle_after_error(']');
      return r.fail_here(invalid_length(i, length_text(rec)));
    }
    if (!m.ops->read_text(r, place(m, out))) return false;
  }
  return r.end_array();
}

}  // namespace

bool read_record(TextReader& r, void* out, const RecordEntry& rec) {
  int c = r.peek();
  if (c == '{') return read_object(r, out, rec);
  if (rec.has_array_form && c == '[') return read_array(r, out, rec);
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  return r.fail_invalid_type(expected_text(rec));
}

bool read_record(const Value& v, void* out, const RecordEntry& rec, std::string& err) {
  if (const Object* o = v.if_object()) return read_pairs(*o, out, rec, err);
  if (rec.has_array_form)
    if (const Array* a = v.if_array())
      return read_seq(a->data(), a->size(), out, rec, err, "fewer elements in array");
  err = invalid_type(found_text(v), expected_text(rec));
  return false;
}

bool read_record_buffered(Content& c, void* out, const RecordEntry& rec, std::string& err) {
  if (Content::Map* m = c.if_map()) return read_pairs(*m, out, rec, err);
  if (rec.has_array_form)
    if (Content::Seq* items = c.if_seq())
      return read_seq(items->data(), items->size(), out, rec, err, in_sequence_text(rec.size));
  err = invalid_type(found_text(c), expected_text(rec));
  return false;
}

bool read_record_pairs(Content::Map& pairs, void* out, const RecordEntry& rec, std::string& err) {
  return read_pairs(pairs, out, rec, err);
}

void write_record(Writer& w, const void* v, const RecordEntry& rec) {
  w.begin_object();
  write_record_members(w, v, rec);
  w.end_object();
}

void write_record_members(Writer& w, const void* v, const RecordEntry& rec) {
  for (std::size_t i = 0; i < rec.size; ++i) {
    const MemberEntry& m = rec.members[i];
    const void* field = place(m, v);
    if (m.spread) {
      m.spread->write_members(w, field);
    } else if (!omitted_member(m, field)) {
      w.key(m.key);
      m.ops->write(w, field);
    }
  }
}

Value record_to_value(const void* v, const RecordEntry& rec) {
  std::vector<Object::Entry> entries;
  entries.reserve(rec.size + 1);
  add_record_entries(entries, v, rec);
  return Value(Object::from_unsorted(std::move(entries)));
}

void add_record_entries(std::vector<Object::Entry>& entries, const void* v,
                        const RecordEntry& rec) {
  for (std::size_t i = 0; i < rec.size; ++i) {
    const MemberEntry& m = rec.members[i];
    const void* field = place(m, v);
    if (m.spread)
      m.spread->add_entries(entries, field);
    else if (!omitted_member(m, field))
      entries.emplace_back(std::string(m.key), m.ops->to_value(field));
  }
}

}  // namespace tavrin::json::detail
