#include "base/json/value.hpp"

#include <algorithm>
#include <charconv>

#include "base/json/writer.hpp"

namespace tavrin::json {

namespace {

auto lower(std::vector<Object::Entry>& v, std::string_view key) {
  return std::lower_bound(v.begin(), v.end(), key,
                          [](const Object::Entry& e, std::string_view k) { return e.first < k; });
}
auto lower(const std::vector<Object::Entry>& v, std::string_view key) {
  return std::lower_bound(v.begin(), v.end(), key,
                          [](const Object::Entry& e, std::string_view k) { return e.first < k; });
}

}  // namespace

Object::Object(std::initializer_list<Entry> entries)
    : Object(from_unsorted(std::vector<Entry>(entries))) {}

Value& Object::insert(std::string key, Value value) {
  auto it = lower(entries_, key);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return entries_.emplace(it, std::move(key), std::move(value))->second;
}

Value& Object::operator[](std::string_view key) {
  auto it = lower(entries_, key);
  if (it != entries_.end() && it->first == key) return it->second;
  return entries_.emplace(it, std::string(key), Value())->second;
}

const Value* Object::find(std::string_view key) const {
  auto it = lower(entries_, key);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = lower(entries_, key);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

bool Object::erase(std::string_view key) {
  auto it = lower(entries_, key);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

Object Object::from_unsorted(std::vector<Entry> entries) {
  // Stable sort keeps arrival order among equal keys, so the last one wins.
  // Most objects are small and often already in order: insertion sort needs
  // no buffer and no more than one comparison a member then.
  const auto before = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  if (entries.size() <= 16) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (!before(entries[i], entries[i - 1])) continue;
      Entry moving = std::move(entries[i]);
      std::size_t j = i;
      for (; j > 0 && before(moving, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
      entries[j] = std::move(moving);
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(), before);
  }
  Object o;
  if (!entries.empty()) {
    std::size_t out = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].first == entries[out].first) {
        entries[out].second = std::move(entries[i].second);
      } else if (++out != i) {
        entries[out] = std::move(entries[i]);
      }
    }
    entries.resize(out + 1);
  }
  o.entries_ = std::move(entries);
  return o;
}

Value::Value(long long i) {
  if (i >= 0)
    v_ = static_cast<std::uint64_t>(i);
  else
    v_ = static_cast<std::int64_t>(i);
}

Value Value::object(std::initializer_list<Object::Entry> entries) {
  return Value(Object(entries));
}

Value Value::array(std::initializer_list<Value> items) {
  return Value(Array(items));
}

std::optional<double> Value::as_f64() const {
  switch (kind()) {
    case Kind::U64:
      return static_cast<double>(*if_u64());
    case Kind::I64:
      return static_cast<double>(*if_i64());
    case Kind::F64:
      return *if_f64();
    default:
      return std::nullopt;
  }
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

const Value* Value::pointer(std::string_view ptr) const {
  const Value* cur = this;
  if (ptr.empty()) return cur;
  if (ptr.front() != '/') return nullptr;
  while (!ptr.empty()) {
    ptr.remove_prefix(1);
    std::size_t end = ptr.find('/');
    std::string_view raw = ptr.substr(0, end);
    ptr = end == std::string_view::npos ? std::string_view{} : ptr.substr(end);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else if (raw[i] == '~') {
        return nullptr;
      } else {
        token += raw[i];
      }
    }
    if (const Object* o = cur->if_object()) {
      cur = o->find(token);
    } else if (const Array* a = cur->if_array()) {
      // Array indices: decimal without leading zeros.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t idx = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), idx);
      if (ec != std::errc() || p != token.data() + token.size() || idx >= a->size()) return nullptr;
      cur = &(*a)[idx];
    } else {
      return nullptr;
    }
    if (!cur) return nullptr;
  }
  return cur;
}

std::string to_text(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

std::size_t text_size(const Value& v) {
  switch (v.kind()) {
    case Kind::String:
      return escaped_size(*v.if_string());
    case Kind::Array: {
      const Array& items = *v.if_array();
      std::size_t size = 2 + (items.empty() ? 0 : items.size() - 1);
      for (const Value& item : items) size += text_size(item);
      return size;
    }
    case Kind::Object: {
      const Object& members = *v.if_object();
      std::size_t size = 2 + (members.empty() ? 0 : members.size() - 1);
      for (const auto& [key, item] : members) size += escaped_size(key) + 1 + text_size(item);
      return size;
    }
    default:  // a scalar's text is short
      return to_text(v).size();
  }
}

std::string to_pretty_text(const Value& v) {
  Writer w(2);
  w.value(v);
  return w.take();
}

}  // namespace tavrin::json
