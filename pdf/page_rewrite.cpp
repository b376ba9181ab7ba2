#include "pdf/page_rewrite.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "pdf/content.hpp"
#include "pdf/image_samples.hpp"
#include "pdf/objects.hpp"

namespace tavrin::pdf {

std::vector<MaskRect> mask_rects_for(const MaskRect& media,
                                     std::span<const PrivacyBlockPayload* const> blocks) {
  std::vector<MaskRect> rects;
  rects.reserve(blocks.size());
  for (const PrivacyBlockPayload* block : blocks) {
    MaskRect r;
    // fmax and fmin pass over a NaN operand and take the other one.
    r.x = std::fmax(block->x - 3.0f, media.x);
    r.y = std::fmax(block->y - 3.0f, media.y);
    r.width = std::fmin(block->width + 6.0f, media.width - (r.x - media.x));
    r.height = std::fmin(block->height + 6.0f, media.height - (r.y - media.y));
    rects.push_back(r);
  }
  return rects;
}

std::string mask_painting(std::span<const MaskRect> rects) {
  std::string out = "q\n0 0 0 rg\n";
  for (const MaskRect& r : rects) {
    // A rectangle with an infinite side lies off the page; "inf" is no PDF number.
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) ||
        !std::isfinite(r.height))
      continue;
    // to_chars, unlike printf, ignores the locale a desktop program runs
    // under (a decimal comma is no PDF number).
    for (float v : {r.x, r.y, r.width, r.height}) {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
      out.append(buf, ec == std::errc() ? end : buf);
      out += ' ';
    }
    out += "re f\n";
  }
  out += "Q\n";
  return out;
}

namespace {

constexpr int kMaxFormDepth = 12;

// Decoded content and its rewrite are held at once: the growth of the one is
// asked for twice.
constexpr std::uint64_t kContentCopies = 2;

// Collects a stream's decoded bytes into a string, asking the guard before
// it takes more room, and stopping at `cap` bytes.
class GuardedSink final : public Pipeline {
 public:
  struct Full {};

  GuardedSink(std::string& out, MemoryGuard& guard, std::uint64_t copies, std::size_t cap)
      : Pipeline("decoded stream", nullptr), out_(out), guard_(guard), copies_(copies), cap_(cap) {}

  void write(unsigned char const* data, size_t len) override {
    if (full) return;
    if (len > cap_ - std::min(cap_, out_.size())) {
      len = cap_ - std::min(cap_, out_.size());
      full = true;
    }
    if (out_.capacity() - out_.size() < len) {
      const std::size_t wanted = std::min(std::max(out_.capacity() * 2, out_.size() + len),
                                          std::max(cap_, out_.size() + len));
      try {
        guard_.check((wanted - out_.capacity()) * copies_);
      } catch (const MemoryShortage& e) {
        shortage.emplace(e);
        throw;
      }
      out_.reserve(wanted);
    }
    out_.append(reinterpret_cast<const char*>(data), len);
    // Nothing more is wanted: the decoding is cut short.
    if (full) throw Full{};
  }
  void finish() override {}

  std::optional<MemoryShortage> shortage;
  bool full = false;

 private:
  std::string& out_;
  MemoryGuard& guard_;
  std::uint64_t copies_;
  std::size_t cap_;
};

// Appends a stream's decoded bytes to `out`, at most `cap` of them. Throws
// MemoryShortage when they do not fit, and qpdf's error when the stream
// cannot be decoded.
void append_decoded(QPDFObjectHandle stream, std::string& out, MemoryGuard& guard,
                    std::uint64_t copies, std::size_t cap = SIZE_MAX) {
  GuardedSink sink(out, guard, copies, cap);
  bool attempted = false;
  try {
    stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_all, true, false);
  } catch (...) {
    if (sink.shortage) throw *sink.shortage;
    if (sink.full) return;
    throw;
  }
  if (sink.shortage) throw *sink.shortage;
  if (sink.full) return;
  if (!attempted) throw std::runtime_error("the stream's filters cannot be undone");
}

std::string_view view_of(const std::shared_ptr<Buffer>& buffer) {
  return {reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()};
}

void append_bytes(std::string& out, const std::shared_ptr<Buffer>& buffer) {
  out.append(view_of(buffer));
}

bool is_name(QPDFObjectHandle object, std::string_view name) {
  object = resolve_object_reference(object);
  return object.isName() && object.getName() == name;
}

QPDFObjectHandle key_of(QPDFObjectHandle dict, const std::string& key) {
  if (!dict.isInitialized() || !dict.isDictionary()) return QPDFObjectHandle::newNull();
  return dict.getKey(key);
}

// The page's own /Resources or the nearest ancestor's.
QPDFObjectHandle effective_resources(QPDFObjectHandle page) {
  QPDFObjectHandle node = page;
  for (int i = 0; i < 32 && node.isDictionary(); ++i) {
    if (node.hasKey("/Resources")) return resolve_object_reference(node.getKey("/Resources"));
    node = node.getKey("/Parent");
  }
  return QPDFObjectHandle::newNull();
}

std::optional<Box> rectangle_box(QPDFObjectHandle array, const Matrix& m) {
  array = resolve_object_reference(array);
  if (!array.isArray() || array.getArrayNItems() != 4) return std::nullopt;
  float v[4];
  for (int i = 0; i < 4; ++i) {
    std::optional<float> n = number_of(array.getArrayItem(i));
    if (!n || !std::isfinite(*n)) return std::nullopt;
    v[i] = *n;
  }
  Box box = bounds_of(m, std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]),
                      std::max(v[1], v[3]));
  if (!std::isfinite(box.x0) || !std::isfinite(box.y0) || !std::isfinite(box.x1) ||
      !std::isfinite(box.y1))
    return std::nullopt;
  return box;
}

// Copies a stream dictionary's entries except those that describe the old
// data or would bring the old content back.
void copy_entries(QPDFObjectHandle from, QPDFObjectHandle to,
                  std::initializer_list<std::string_view> also_skip = {}) {
  static constexpr std::string_view kDataKeys[] = {"/Length", "/Filter", "/DecodeParms", "/DL"};
  for (auto& [key, value] : from.ditems()) {
    auto same = [&key](std::string_view k) { return key == k; };
    if (std::any_of(std::begin(kDataKeys), std::end(kDataKeys), same) ||
        std::any_of(also_skip.begin(), also_skip.end(), same))
      continue;
    to.replaceKey(key, value);
  }
}

// Walks content one operation at a time; the reader keeps the operands of one
// operation readable while the next is handled, as deferred text moves need.
Result<void> walk_content(PageRedactor& walk, std::string_view content) {
  ContentReader reader(content);
  OperationView view;
  walk.defer_advances = true;
  while (true) {
    Result<bool> more = reader.next(view);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    process_operation(walk, view);
  }
  settle_text_position(walk);
  return {};
}

bool parses(std::string_view content) {
  ContentReader reader(content);
  OperationView view;
  while (true) {
    Result<bool> more = reader.next(view);
    if (!more) return false;
    if (!*more) return true;
  }
}

// ---------------------------------------------------------------------------
// Resources of one content stream. Changes go to a private copy, so that a
// dictionary shared with other pages or forms stays as it was.

class ResourceScope {
 public:
  ResourceScope(QPDF& pdf, QPDFObjectHandle resources) : pdf_(pdf), original_(resources) {}

  FontTable fonts;

  QPDFObjectHandle original() const { return original_; }
  bool copied() const { return copy_.isInitialized(); }
  QPDFObjectHandle copy() const { return copy_; }

  QPDFObjectHandle xobject(std::string_view name) {
    QPDFObjectHandle dict = resolve_object_reference(key_of(current(), "/XObject"));
    return resolve_object_reference(key_of(dict, "/" + std::string(name)));
  }

  QPDFObjectHandle color_space(std::string_view name) {
    QPDFObjectHandle dict = resolve_object_reference(key_of(current(), "/ColorSpace"));
    return key_of(dict, "/" + std::string(name));
  }

  QPDFObjectHandle pattern(std::string_view name) {
    QPDFObjectHandle dict = resolve_object_reference(key_of(current(), "/Pattern"));
    return resolve_object_reference(key_of(dict, "/" + std::string(name)));
  }

  // Puts `stream` in place of the pattern of that name.
  void replace_pattern(std::string_view name, QPDFObjectHandle stream) {
    make_copy();
    if (!patterns_copied_) {
      QPDFObjectHandle patterns = resolve_object_reference(copy_.getKey("/Pattern"));
      copy_.replaceKey("/Pattern", patterns.isDictionary() ? patterns.shallowCopy()
                                                           : QPDFObjectHandle::newDictionary());
      patterns_copied_ = true;
    }
    copy_.getKey("/Pattern").replaceKey("/" + std::string(name), stream);
  }

  void mark_kept(std::string_view name) { kept_.emplace(name); }
  void mark_cleared(std::string_view name) { cleared_.emplace(name); }

  // Adds a stream under a new name and returns the name; a stream added
  // before keeps its name.
  std::string add_xobject(QPDFObjectHandle stream) {
    if (stream.isIndirect())
      if (auto it = added_.find(stream.getObjGen()); it != added_.end()) return it->second;
    make_copy();
    QPDFObjectHandle dict = copy_.getKey("/XObject");
    std::string name;
    do {
      name = "TvClear" + std::to_string(++counter_);
    } while (dict.hasKey("/" + name));
    dict.replaceKey("/" + name, stream);
    kept_.insert(name);
    if (stream.isIndirect()) added_.emplace(stream.getObjGen(), name);
    return name;
  }

  // Drops the entries of XObjects that are no longer painted as they were,
  // so that the originals leave the file unless something else uses them.
  void finish() {
    for (const std::string& name : cleared_) {
      if (kept_.contains(name)) continue;
      make_copy();
      copy_.getKey("/XObject").removeKey("/" + name);
    }
  }

 private:
  QPDFObjectHandle current() const { return copied() ? copy_ : original_; }

  void make_copy() {
    if (copied()) return;
    QPDFObjectHandle base = original_.isInitialized() && original_.isDictionary()
                                ? original_.shallowCopy()
                                : QPDFObjectHandle::newDictionary();
    QPDFObjectHandle xobjects = resolve_object_reference(base.getKey("/XObject"));
    base.replaceKey("/XObject", xobjects.isDictionary() ? xobjects.shallowCopy()
                                                        : QPDFObjectHandle::newDictionary());
    copy_ = pdf_.makeIndirectObject(base);
  }

  QPDF& pdf_;
  QPDFObjectHandle original_;
  QPDFObjectHandle copy_;
  std::set<std::string, std::less<>> kept_;
  std::set<std::string, std::less<>> cleared_;
  std::map<QPDFObjGen, std::string> added_;
  int counter_ = 0;
  bool patterns_copied_ = false;
};

// ---------------------------------------------------------------------------
// Images: the samples under a rectangle are cleared in a copy of the image.
// An image whose samples cannot be had is left out whole, and named.

std::optional<int> color_components(QPDFObjectHandle space) {
  space = resolve_object_reference(space);
  std::string family;
  if (space.isName()) {
    family = space.getName();
  } else if (space.isArray() && space.getArrayNItems() >= 1) {
    QPDFObjectHandle first = resolve_object_reference(space.getArrayItem(0));
    if (!first.isName()) return std::nullopt;
    family = first.getName();
    if (family == "/ICCBased" && space.getArrayNItems() >= 2) {
      QPDFObjectHandle profile = resolve_object_reference(space.getArrayItem(1));
      if (!profile.isStream()) return std::nullopt;
      std::optional<float> n = number_of(profile.getDict().getKey("/N"));
      if (!n || (*n != 1 && *n != 3 && *n != 4)) return std::nullopt;
      return static_cast<int>(*n);
    }
    if (family == "/DeviceN" && space.getArrayNItems() >= 2) {
      QPDFObjectHandle names = resolve_object_reference(space.getArrayItem(1));
      if (!names.isArray() || names.getArrayNItems() < 1 || names.getArrayNItems() > 32)
        return std::nullopt;
      return names.getArrayNItems();
    }
  } else {
    return std::nullopt;
  }
  if (family == "/DeviceGray" || family == "/CalGray" || family == "/Indexed" ||
      family == "/Separation")
    return 1;
  if (family == "/DeviceRGB" || family == "/CalRGB" || family == "/Lab") return 3;
  if (family == "/DeviceCMYK") return 4;
  return std::nullopt;
}

// Sets to zero every sample of `samples` (laid out as `layout` says) that
// lies under a rectangle, one sample more on every side; false when the
// image's placement cannot be inverted.
bool clear_under(std::string& samples, const SampleLayout& layout, const Matrix& ctm,
                 std::span<const MaskRect> rects) {
  const std::uint64_t width = layout.width, height = layout.height;
  const std::uint64_t bits_per_pixel = layout.bits * layout.components;
  const std::uint64_t stride = layout.stride();
  const double det = static_cast<double>(ctm.a) * ctm.d - static_cast<double>(ctm.b) * ctm.c;
  if (!std::isfinite(det) || det == 0) return false;
  for (const MaskRect& r : rects) {
    if (!(r.width > 0) || !(r.height > 0)) continue;
    // The rectangle's corners in the image's unit square.
    double u0 = INFINITY, u1 = -INFINITY, v0 = INFINITY, v1 = -INFINITY;
    const double xs[4] = {r.x, r.x + r.width, r.x, r.x + r.width};
    const double ys[4] = {r.y, r.y, r.y + r.height, r.y + r.height};
    for (int i = 0; i < 4; ++i) {
      const double dx = xs[i] - ctm.e, dy = ys[i] - ctm.f;
      const double u = (ctm.d * dx - ctm.c * dy) / det;
      const double v = (ctm.a * dy - ctm.b * dx) / det;
      u0 = std::min(u0, u), u1 = std::max(u1, u), v0 = std::min(v0, v), v1 = std::max(v1, v);
    }
    if (!std::isfinite(u0 + u1 + v0 + v1)) return false;
    u0 = std::max(u0, 0.0), v0 = std::max(v0, 0.0), u1 = std::min(u1, 1.0), v1 = std::min(v1, 1.0);
    if (u0 >= u1 || v0 >= v1) continue;
    // One sample more on every side for readers that smooth the image.
    auto clamp = [](double value, std::uint64_t limit) {
      return static_cast<std::uint64_t>(std::clamp(value, 0.0, static_cast<double>(limit)));
    };
    const std::uint64_t col0 = clamp(std::floor(u0 * width) - 1, width);
    const std::uint64_t col1 = clamp(std::ceil(u1 * width) + 1, width);
    // Row 0 is the top of the image.
    const std::uint64_t row0 = clamp(std::floor((1 - v1) * height) - 1, height);
    const std::uint64_t row1 = clamp(std::ceil((1 - v0) * height) + 1, height);
    const std::uint64_t byte0 = col0 * bits_per_pixel / 8;
    const std::uint64_t byte1 = std::min(stride, (col1 * bits_per_pixel + 7) / 8);
    for (std::uint64_t row = row0; row < row1; ++row)
      std::memset(samples.data() + row * stride + byte0, 0, byte1 - byte0);
  }
  return true;
}

// The image's samples with every sample under a rectangle set to zero, or
// why the samples cannot be had. JPEG, CCITT fax, JBIG2 and JPEG 2000 data
// is decoded as readers decode it (image_samples.hpp), the rest by qpdf.
std::expected<DecodedImage, std::string> cleared_samples(QPDF& pdf, QPDFObjectHandle image,
                                                         const Matrix& ctm,
                                                         std::span<const MaskRect> rects,
                                                         MemoryGuard& guard) {
  QPDFObjectHandle dict = image.getDict();
  std::optional<float> w = number_of(dict.getKey("/Width"));
  std::optional<float> h = number_of(dict.getKey("/Height"));
  if (!w || !h || !(*w >= 1) || !(*h >= 1) || *w > 1e6f || *h > 1e6f)
    return std::unexpected("its /Width or /Height is missing or out of range");
  DeclaredLayout declared;
  declared.layout.width = static_cast<std::uint64_t>(*w);
  declared.layout.height = static_cast<std::uint64_t>(*h);
  QPDFObjectHandle mask_flag = resolve_object_reference(dict.getKey("/ImageMask"));
  declared.image_mask = mask_flag.isBool() && mask_flag.getBoolValue();
  if (declared.image_mask) {
    declared.layout.bits = 1;
    declared.layout.components = 1;
  } else {
    std::optional<float> bits = number_of(dict.getKey("/BitsPerComponent"));
    if (bits && (*bits == 1 || *bits == 2 || *bits == 4 || *bits == 8 || *bits == 16))
      declared.layout.bits = static_cast<std::uint64_t>(*bits);
    declared.layout.components =
        static_cast<std::uint64_t>(color_components(dict.getKey("/ColorSpace")).value_or(0));
  }

  DecodedImage decoded;
  if (auto coded = decode_coded_image(pdf, image, declared, guard)) {
    if (!*coded) return std::unexpected(coded->error());
    decoded = std::move(**coded);
  } else {
    if (declared.layout.bits == 0)
      return std::unexpected("its /BitsPerComponent is missing or not 1, 2, 4, 8 or 16");
    if (declared.layout.components == 0)
      return std::unexpected("its colour space is missing or not read");
    decoded.layout = declared.layout;
    const std::uint64_t stride = decoded.layout.stride();
    // The samples and their cleared copy are held at once; data past them
    // is not read.
    try {
      append_decoded(image, decoded.samples, guard, 2, stride * decoded.layout.height);
    } catch (const MemoryShortage&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      return std::unexpected(std::string("its data cannot be decoded (") + e.what() + ")");
    }
    if (decoded.samples.size() / stride < decoded.layout.height)
      return std::unexpected("its data holds fewer rows than its /Height");
  }
  if (!clear_under(decoded.samples, decoded.layout, ctm, rects))
    return std::unexpected("its placement cannot be inverted");
  if (!decoded.alpha.empty()) {
    const SampleLayout alpha{decoded.layout.width, decoded.layout.height, 8, 1};
    clear_under(decoded.alpha, alpha, ctm, rects);
  }
  return decoded;
}

// A stream of the samples, packed by Flate: lossless, so that what no block
// covers shows as the image showed it.
QPDFObjectHandle packed_samples(QPDF& pdf, std::string& samples, Flate& flate, MemoryGuard& guard) {
  QPDFObjectHandle stream;
  if (std::optional<std::string> packed = flate.deflate(samples)) {
    guard.check(packed->size());
    stream = pdf.newStream();
    stream.replaceStreamData(*packed, QPDFObjectHandle::newName("/FlateDecode"),
                             QPDFObjectHandle::newNull());
  } else {
    stream = pdf.newStream(samples);
  }
  std::string().swap(samples);
  return stream;
}

std::expected<QPDFObjectHandle, std::string> cleared_image(QPDF& pdf, QPDFObjectHandle image,
                                                           const Matrix& ctm,
                                                           std::span<const MaskRect> rects,
                                                           MemoryGuard& guard, Flate& flate) {
  std::expected<DecodedImage, std::string> decoded = cleared_samples(pdf, image, ctm, rects, guard);
  if (!decoded) return std::unexpected(decoded.error());
  QPDFObjectHandle dict = image.getDict();
  QPDFObjectHandle copy = packed_samples(pdf, decoded->samples, flate, guard);
  copy_entries(dict, copy.getDict(),
               {"/SMask", "/Mask", "/Alternates", "/OPI", "/Metadata", "/SMaskInData"});
  if (!decoded->color_space.empty())
    copy.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName(decoded->color_space));
  if (decoded->own_depth) {
    copy.getDict().replaceKey(
        "/BitsPerComponent",
        QPDFObjectHandle::newInteger(static_cast<long long>(decoded->layout.bits)));
    copy.getDict().removeKey("/Decode");
  }
  // The soft mask and the stencil mask would still show the shape.
  for (const char* key : {"/SMask", "/Mask"}) {
    QPDFObjectHandle mask = resolve_object_reference(dict.getKey(key));
    if (mask.isStream()) {
      std::expected<QPDFObjectHandle, std::string> cleared =
          cleared_image(pdf, mask, ctm, rects, guard, flate);
      if (!cleared)
        return std::unexpected(
            std::string(key == std::string_view("/SMask") ? "its soft mask: " : "its mask: ") +
            cleared.error());
      copy.getDict().replaceKey(key, *cleared);
    } else if (mask.isArray()) {
      copy.getDict().replaceKey(key, mask);
    }
  }
  // A soft mask the data carried becomes one of its own.
  if (!decoded->alpha.empty() && !copy.getDict().hasKey("/SMask")) {
    QPDFObjectHandle alpha = packed_samples(pdf, decoded->alpha, flate, guard);
    QPDFObjectHandle alpha_dict = alpha.getDict();
    alpha_dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    alpha_dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    alpha_dict.replaceKey(
        "/Width", QPDFObjectHandle::newInteger(static_cast<long long>(decoded->layout.width)));
    alpha_dict.replaceKey(
        "/Height", QPDFObjectHandle::newInteger(static_cast<long long>(decoded->layout.height)));
    alpha_dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
    alpha_dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    copy.getDict().replaceKey("/SMask", alpha);
  }
  return copy;
}

// An inline image as the image XObject it stands for: its keys and the
// names of its filters and colour spaces unabbreviated, a colour space
// named in the resources looked up there. Operands become objects as they
// are; /Length goes with the data.

QPDFObjectHandle object_of(const Operand& o) {
  switch (o.kind) {
    case Operand::Kind::Boolean:
      return QPDFObjectHandle::newBool(o.flag);
    case Operand::Kind::Integer:
      return QPDFObjectHandle::newInteger(o.integer);
    case Operand::Kind::Real:
      return o.bytes.empty() ? QPDFObjectHandle::newReal(o.real, 6, true)
                             : QPDFObjectHandle::newReal(o.bytes);
    case Operand::Kind::Name:
      return QPDFObjectHandle::newName("/" + o.bytes);
    case Operand::Kind::String:
      return QPDFObjectHandle::newString(o.bytes);
    case Operand::Kind::Array: {
      std::vector<QPDFObjectHandle> items;
      for (const Operand& item : o.items) items.push_back(object_of(item));
      return QPDFObjectHandle::newArray(items);
    }
    case Operand::Kind::Dictionary: {
      QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
      for (std::size_t i = 0; i + 1 < o.items.size(); i += 2)
        if (o.items[i].kind == Operand::Kind::Name)
          dict.replaceKey("/" + o.items[i].bytes, object_of(o.items[i + 1]));
      return dict;
    }
    default:
      return QPDFObjectHandle::newNull();
  }
}

std::string_view unabbreviated(
    std::string_view name,
    std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  for (const auto& [short_name, long_name] : table)
    if (name == short_name) return long_name;
  return name;
}

QPDFObjectHandle inline_filters(const Operand& o) {
  const auto one = [](const Operand& name) {
    if (name.kind != Operand::Kind::Name) return object_of(name);
    return QPDFObjectHandle::newName(
        "/" + std::string(unabbreviated(name.bytes, {{"AHx", "ASCIIHexDecode"},
                                                     {"A85", "ASCII85Decode"},
                                                     {"LZW", "LZWDecode"},
                                                     {"Fl", "FlateDecode"},
                                                     {"RL", "RunLengthDecode"},
                                                     {"CCF", "CCITTFaxDecode"},
                                                     {"DCT", "DCTDecode"}})));
  };
  if (o.kind != Operand::Kind::Array) return one(o);
  std::vector<QPDFObjectHandle> items;
  for (const Operand& item : o.items) items.push_back(one(item));
  return QPDFObjectHandle::newArray(items);
}

// A colour space's name: a device space, abbreviated or not, or one of the
// resources'.
QPDFObjectHandle inline_space_name(const std::string& name, ResourceScope& scope) {
  const std::string_view full = unabbreviated(
      name, {{"G", "DeviceGray"}, {"RGB", "DeviceRGB"}, {"CMYK", "DeviceCMYK"}, {"I", "Indexed"}});
  if (full != name || name == "DeviceGray" || name == "DeviceRGB" || name == "DeviceCMYK" ||
      name == "Indexed")
    return QPDFObjectHandle::newName("/" + std::string(full));
  QPDFObjectHandle named = resolve_object_reference(scope.color_space(name));
  return named.isNull() ? QPDFObjectHandle::newName("/" + name) : named;
}

QPDFObjectHandle inline_color_space(const Operand& o, ResourceScope& scope) {
  if (o.kind == Operand::Kind::Name) return inline_space_name(o.bytes, scope);
  if (o.kind != Operand::Kind::Array || o.items.empty()) return object_of(o);
  // [/I base hival lookup], the base as a name is.
  std::vector<QPDFObjectHandle> items;
  for (std::size_t i = 0; i < o.items.size(); ++i) {
    const Operand& item = o.items[i];
    if (i < 2 && item.kind == Operand::Kind::Name)
      items.push_back(inline_space_name(item.bytes, scope));
    else
      items.push_back(object_of(item));
  }
  return QPDFObjectHandle::newArray(items);
}

QPDFObjectHandle inline_image_stream(QPDF& pdf, std::span<const Operand> image,
                                     std::string_view data, ResourceScope& scope) {
  QPDFObjectHandle stream = pdf.newStream(std::string(data));
  QPDFObjectHandle dict = stream.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  for (std::size_t i = 0; i + 1 < image.size(); i += 2) {
    if (image[i].kind != Operand::Kind::Name) continue;
    const std::string key(unabbreviated(image[i].bytes, {{"W", "Width"},
                                                         {"H", "Height"},
                                                         {"BPC", "BitsPerComponent"},
                                                         {"CS", "ColorSpace"},
                                                         {"D", "Decode"},
                                                         {"DP", "DecodeParms"},
                                                         {"F", "Filter"},
                                                         {"IM", "ImageMask"},
                                                         {"I", "Interpolate"},
                                                         {"L", "Length"}}));
    const Operand& value = image[i + 1];
    if (key == "Length" || key == "Type" || key == "Subtype") continue;
    if (key == "Filter")
      dict.replaceKey("/Filter", inline_filters(value));
    else if (key == "ColorSpace")
      dict.replaceKey("/ColorSpace", inline_color_space(value, scope));
    else
      dict.replaceKey("/" + key, object_of(value));
  }
  return stream;
}

// ---------------------------------------------------------------------------
// XObjects painted by the walked content.

class Painter final : public XObjectPainter {
 public:
  // `base`: the walked content's own space (where its patterns are placed)
  // in the space it is walked in.
  Painter(QPDF& pdf, std::span<const MaskRect> rects, RedactionLedger& ledger, ResourceScope& scope,
          int depth, std::vector<QPDFObjGen>& active, LeftOutImages& left_out,
          const Matrix& base = {})
      : pdf_(pdf),
        rects_(rects),
        ledger_(ledger),
        scope_(scope),
        depth_(depth),
        active_(active),
        left_out_(left_out),
        base_(base) {}

  Verdict paint(std::string_view name, const PageRedactor& state) override {
    QPDFObjectHandle xobject = scope_.xobject(name);
    if (!xobject.isStream()) {
      scope_.mark_kept(name);
      return {};
    }
    QPDFObjectHandle subtype = resolve_object_reference(xobject.getDict().getKey("/Subtype"));
    if (reaching) {
      if (is_name(subtype, "/Image")) grow_box(*state.reach, bounds_of(state.ctm, 0, 0, 1, 1));
      if (is_name(subtype, "/Form")) grow_box(*state.reach, painted_reach(xobject, state));
      return {};
    }
    // A stencil mask paints with the fill colour, and a form may fill with
    // the one it is painted in.
    if (!state.fill_pattern.empty()) {
      if (is_name(subtype, "/Image") &&
          resolve_object_reference(xobject.getDict().getKey("/ImageMask")).isBool() &&
          resolve_object_reference(xobject.getDict().getKey("/ImageMask")).getBoolValue())
        use_pattern(state.fill_pattern, bounds_of(state.ctm, 0, 0, 1, 1), state);
      if (is_name(subtype, "/Form"))
        use_pattern(state.fill_pattern, painted_reach(xobject, state), state);
    }
    if (subtype.isName() && subtype.getName() == "/Image")
      return paint_image(name, xobject, state.ctm);
    if (subtype.isName() && subtype.getName() == "/Form") return paint_form(name, xobject, state);
    scope_.mark_kept(name);
    return {};
  }

  void use_pattern(std::string_view name, const Box& area, const PageRedactor&) override {
    for (const MaskRect& r : rects_) {
      const Box part{std::fmax(area.x0, r.x), std::fmax(area.y0, r.y),
                     std::fmin(area.x1, r.x + r.width), std::fmin(area.y1, r.y + r.height)};
      if (part.x1 > part.x0 && part.y1 > part.y0) pattern_uses_[std::string(name)].push_back(part);
    }
  }

  // Rewrites the tiling patterns the walked content painted under a block:
  // the text of their cell goes wherever a copy of it, tiled, falls under a
  // block within the area painted, from every copy (a cell is one stream),
  // and each removal is reported under the pattern's name. True when a
  // pattern was replaced.
  bool finish_patterns(UnplacedCounts* into) {
    bool replaced = false;
    for (const auto& [name, parts] : pattern_uses_) {
      QPDFObjectHandle pattern = scope_.pattern(name);
      if (!pattern.isStream()) continue;
      QPDFObjectHandle type = resolve_object_reference(pattern.getDict().getKey("/PatternType"));
      if (!type.isInteger() || type.getIntValue() != 1) continue;
      replaced = rewrite_pattern(name, pattern, parts, into) || replaced;
    }
    pattern_uses_.clear();
    return replaced;
  }

 private:
  Verdict clear(std::string_view name, QPDFObjectHandle xobject) {
    if (xobject.isIndirect()) ledger_.cleared_xobjects.insert(xobject.getObjGen());
    scope_.mark_cleared(name);
    return {Verdict::Kind::Drop, {}};
  }

  Verdict rename(QPDFObjectHandle copy) {
    return {Verdict::Kind::Rename, scope_.add_xobject(copy)};
  }

  Verdict paint_image(std::string_view name, QPDFObjectHandle image, const Matrix& ctm) {
    // An image fills the unit square of the current transformation.
    if (!box_hits(bounds_of(ctm, 0, 0, 1, 1), rects_)) {
      scope_.mark_kept(name);
      return {};
    }
    clear(name, image);
    std::expected<QPDFObjectHandle, std::string> copy =
        cleared_image(pdf_, image, ctm, rects_, ledger_.guard, ledger_.flate);
    if (copy) return rename(*copy);
    left_out_.try_emplace({std::string(), std::string(name)}, copy.error());
    return {Verdict::Kind::Drop, {}};
  }

  Verdict paint_inline_image(std::span<const Operand> image, std::string_view source,
                             std::size_t number, const PageRedactor& state) override {
    const std::string_view data = inline_image_data(source);
    // Its data is copied into the stream the decoders read.
    ledger_.guard.check(data.size());
    QPDFObjectHandle stream = inline_image_stream(pdf_, image, data, scope_);
    std::expected<QPDFObjectHandle, std::string> copy =
        cleared_image(pdf_, stream, state.ctm, rects_, ledger_.guard, ledger_.flate);
    // Nothing refers to the stream: only its data would stay held.
    stream.replaceStreamData(std::string(), QPDFObjectHandle::newNull(),
                             QPDFObjectHandle::newNull());
    ledger_.guard.release(data.size());
    if (copy) return rename(*copy);
    // Named by its place: it has no name of its own.
    left_out_.try_emplace({std::string(), "inline image " + std::to_string(number)}, copy.error());
    return {Verdict::Kind::Drop, {}};
  }

  // Adds what a form's walk counted to the painting content's counts: the
  // form's own text under its name.
  static void merge_unplaced(const UnplacedCounts& from, std::string_view name,
                             UnplacedCounts* into) {
    if (!into) return;
    for (const auto& [key, count] : from) {
      UnplacedKey named = key;
      if (named.form.empty()) named.form = name;
      (*into)[named] += count;
    }
  }

  Verdict use_rewrite(std::string_view name, QPDFObjectHandle form,
                      const RedactionLedger::FormRewrite& rewrite, const PageRedactor& state) {
    merge_unplaced(rewrite.unplaced, name, state.unplaced);
    // Its images left out, under its name where they are its own.
    for (const auto& [key, reason] : rewrite.images_left_out)
      left_out_.try_emplace({key.first.empty() ? std::string(name) : key.first, key.second},
                            reason);
    if (rewrite.dropped) return clear(name, form);
    if (!rewrite.copy.isInitialized()) {
      scope_.mark_kept(name);
      return {};
    }
    clear(name, form);
    return rename(rewrite.copy);
  }

  static Matrix form_matrix_of(QPDFObjectHandle dict) {
    Matrix form_matrix;
    QPDFObjectHandle matrix = resolve_object_reference(dict.getKey("/Matrix"));
    if (matrix.isArray() && matrix.getArrayNItems() == 6)
      form_matrix = {array_number_at(matrix, 0), array_number_at(matrix, 1),
                     array_number_at(matrix, 2), array_number_at(matrix, 3),
                     array_number_at(matrix, 4), array_number_at(matrix, 5)};
    return form_matrix;
  }

  // Where a form painted in `state` may paint, in its space moved to put its
  // origin at the page's (see RedactionLedger::FormReach): measured by a
  // walk of its content without blocks, once for each way it is painted.
  RedactionLedger::FormReach form_reach(QPDFObjectHandle form, const Matrix& linear,
                                        const PageRedactor& state) {
    using Reach = RedactionLedger::FormReach;
    QPDFObjectHandle dict = form.getDict();
    QPDFObjectHandle own_resources = resolve_object_reference(dict.getKey("/Resources"));
    const QPDFObjGen id = form.getObjGen();
    if (!own_resources.isDictionary() || depth_ >= kMaxFormDepth ||
        std::find(active_.begin(), active_.end(), id) != active_.end())
      return {};
    std::string key;
    rewrite_key(key, id, linear, state, {});
    if (auto found = ledger_.form_reaches.find(key); found != ledger_.form_reaches.end())
      return found->second;
    Reach reach;
    std::string data;
    std::optional<ResourceScope> scope;
    try {
      append_decoded(form, data, ledger_.guard, kContentCopies);
      if (parses(data)) {
        scope.emplace(pdf_, own_resources);
        scope->fonts = read_font_table(own_resources.getKey("/Font"), &ledger_.fonts);
      }
    } catch (const MemoryShortage&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      scope.reset();
    }
    if (!scope) {
      reach.kind = Reach::Kind::Unreadable;
      ledger_.guard.release(data.capacity() * kContentCopies);
    } else {
      active_.push_back(id);
      // Without blocks it clears no image: what it would leave out counts for none.
      LeftOutImages none;
      Painter inner(pdf_, {}, ledger_, *scope, depth_ + 1, active_, none);
      inner.reaching = true;
      PageRedactor walk({}, scope->fonts, 0);
      walk.output.guard = &ledger_.guard;
      walk.saved_states.guard = &ledger_.guard;
      walk.painter = &inner;
      start_from(walk, state, linear);
      walk.reach = &reach.box;
      (void)walk_content(walk, data);
      active_.pop_back();
      ledger_.guard.release(data.capacity() * kContentCopies + walk.output.take().capacity());
      const Box& b = reach.box;
      const bool empty = b.x0 > b.x1;
      reach.kind =
          empty || std::isfinite(b.x0 - b.x1) ? Reach::Kind::Bounded : Reach::Kind::Everywhere;
    }
    ledger_.form_reaches.emplace(std::move(key), reach);
    return reach;
  }

  // The same in the space of the walk that paints the form, for the reach
  // of that walk.
  Box painted_reach(QPDFObjectHandle form, const PageRedactor& state) {
    QPDFObjectHandle dict = form.getDict();
    const Matrix form_ctm = form_matrix_of(dict) * state.ctm;
    Matrix linear = form_ctm;
    linear.e = 0;
    linear.f = 0;
    const RedactionLedger::FormReach reach = form_reach(form, linear, state);
    using Kind = RedactionLedger::FormReach::Kind;
    if (reach.kind == Kind::Unreadable)
      return rectangle_box(dict.getKey("/BBox"), form_ctm).value_or(Box{NAN, NAN, NAN, NAN});
    if (reach.kind == Kind::Everywhere) return {-INFINITY, -INFINITY, INFINITY, INFINITY};
    if (reach.box.x0 > reach.box.x1) return kNoBox;
    // Moved back, with room for the rounding of the move.
    const Box& b = reach.box;
    const float room =
        1e-5f * std::max({std::fabs(b.x0), std::fabs(b.x1), std::fabs(b.y0), std::fabs(b.y1),
                          std::fabs(form_ctm.e), std::fabs(form_ctm.f)}) +
        0.01f;
    return {b.x0 + form_ctm.e - room, b.y0 + form_ctm.f - room, b.x1 + form_ctm.e + room,
            b.y1 + form_ctm.f + room};
  }

  // A form's walk starts from the graphics state in which it is painted.
  static void start_from(PageRedactor& walk, const PageRedactor& state, const Matrix& linear) {
    walk.font = state.font;
    walk.metrics = state.metrics;
    walk.ctm = linear;
    walk.font_size = state.font_size;
    walk.char_spacing = state.char_spacing;
    walk.word_spacing = state.word_spacing;
    walk.horizontal_scaling = state.horizontal_scaling;
    walk.leading = state.leading;
    walk.rise = state.rise;
    walk.line_width = state.line_width;
  }

  Verdict paint_form(std::string_view name, QPDFObjectHandle form, const PageRedactor& state) {
    QPDFObjectHandle dict = form.getDict();
    const Matrix form_ctm = form_matrix_of(dict) * state.ctm;
    // The form is walked in a space moved to put its origin at the page's,
    // the blocks moved the other way, and only their parts within the
    // form's reach count: every painting that the blocks meet alike (a form
    // painted in many places and covered whole, say) shares one walk and
    // one copy. The reach, not the form's box: what the box clips stays in
    // the file, and text there is found by search and copied.
    Matrix linear = form_ctm;
    linear.e = 0;
    linear.f = 0;
    const RedactionLedger::FormReach reach = form_reach(form, linear, state);
    using Kind = RedactionLedger::FormReach::Kind;
    std::optional<Box> local_box;
    if (reach.kind == Kind::Bounded) local_box = reach.box;
    // Forms that cannot be read are left out whole where their box may
    // reach a rectangle.
    if (reach.kind == Kind::Unreadable) local_box = rectangle_box(dict.getKey("/BBox"), linear);
    std::vector<MaskRect> local;
    for (const MaskRect& r : rects_) {
      MaskRect moved{r.x - form_ctm.e, r.y - form_ctm.f, r.width, r.height};
      if (local_box) {
        const float x0 = std::fmax(moved.x, local_box->x0), y0 = std::fmax(moved.y, local_box->y0);
        const float x1 = std::fmin(moved.x + moved.width, local_box->x1);
        const float y1 = std::fmin(moved.y + moved.height, local_box->y1);
        if (!(x1 > x0 && y1 > y0)) continue;
        moved = {x0, y0, x1 - x0, y1 - y0};
      }
      local.push_back(moved);
    }
    if (local_box && local.empty()) {
      scope_.mark_kept(name);
      return {};
    }
    const QPDFObjGen id = form.getObjGen();
    if (depth_ >= kMaxFormDepth || std::find(active_.begin(), active_.end(), id) != active_.end()) {
      cut = true;
      return clear(name, form);
    }

    QPDFObjectHandle own_resources = resolve_object_reference(dict.getKey("/Resources"));
    // A form without resources of its own uses those of the content that
    // paints it, and adds to them: it is walked for each painting.
    std::optional<std::string> key;
    if (own_resources.isDictionary()) {
      key.emplace();
      rewrite_key(*key, id, linear, state, local);
      *key += report_removals ? 'R' : 'r';
      auto found = ledger_.form_rewrites.find(*key);
      if (found != ledger_.form_rewrites.end())
        return use_rewrite(name, form, found->second, state);
    }
    RedactionLedger::FormRewrite rewrite;
    auto finish = [&](RedactionLedger::FormRewrite done) {
      if (key) ledger_.form_rewrites.emplace(std::move(*key), done);
      return use_rewrite(name, form, done, state);
    };
    const auto dropped = [&finish] {
      RedactionLedger::FormRewrite gone;
      gone.dropped = true;
      return finish(std::move(gone));
    };

    std::string data;
    try {
      append_decoded(form, data, ledger_.guard, kContentCopies);
    } catch (const MemoryShortage&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      return dropped();
    }
    if (!parses(data)) return dropped();

    std::optional<ResourceScope> own_scope;
    if (own_resources.isDictionary()) {
      own_scope.emplace(pdf_, own_resources);
      try {
        own_scope->fonts = read_font_table(own_resources.getKey("/Font"), &ledger_.fonts);
      } catch (const std::exception&) {
        return dropped();
      }
    }
    ResourceScope& scope = own_scope ? *own_scope : scope_;

    active_.push_back(id);
    Painter inner(pdf_, local, ledger_, scope, depth_ + 1, active_, rewrite.images_left_out,
                  linear);
    inner.report_removals = report_removals;
    PageRedactor walk(local, scope.fonts, data.size() + 64);
    walk.output.guard = &ledger_.guard;
    walk.saved_states.guard = &ledger_.guard;
    walk.painter = &inner;
    start_from(walk, state, linear);
    walk.unplaced = &rewrite.unplaced;
    walk.report_removals = report_removals;
    // The content was read through once already.
    (void)walk_content(walk, data);
    const bool patterns = inner.finish_patterns(&rewrite.unplaced);
    // The decoded content and the room asked for its rewrite beside it.
    ledger_.guard.release(data.capacity() * kContentCopies);
    std::string().swap(data);
    active_.pop_back();
    if (own_scope) own_scope->finish();
    // A walk cut short by a cycle or the depth depends on the way it came.
    if (inner.cut) {
      cut = true;
      key.reset();
    }
    if (walk.changed || patterns) {
      std::string content = walk.output.take();
      ledger_.guard.check(content.size());
      if (std::optional<std::string> packed = ledger_.flate.deflate(content)) {
        rewrite.copy = pdf_.newStream();
        rewrite.copy.replaceStreamData(*packed, QPDFObjectHandle::newName("/FlateDecode"),
                                       QPDFObjectHandle::newNull());
      } else {
        rewrite.copy = pdf_.newStream(content);
      }
      copy_entries(dict, rewrite.copy.getDict());
      if (own_scope && own_scope->copied())
        rewrite.copy.getDict().replaceKey("/Resources", own_scope->copy());
    }
    return finish(std::move(rewrite));
  }

  bool rewrite_pattern(const std::string& name, QPDFObjectHandle pattern,
                       const std::vector<Box>& parts, UnplacedCounts* into) {
    QPDFObjectHandle dict = pattern.getDict();
    // Pattern space in the walk's space, and back.
    const Matrix to_walk = form_matrix_of(dict) * base_;
    const double det =
        static_cast<double>(to_walk.a) * to_walk.d - static_cast<double>(to_walk.b) * to_walk.c;
    // Where the cell's text may lie, as a form's reach (in pattern space).
    static const FontTable kNoFonts;
    const PageRedactor fresh({}, kNoFonts, 0);
    const RedactionLedger::FormReach reach = form_reach(pattern, Matrix{}, fresh);
    using Kind = RedactionLedger::FormReach::Kind;
    const QPDFObjGen id = pattern.getObjGen();
    const auto replace = [&](QPDFObjectHandle copy) {
      if (pattern.isIndirect()) ledger_.cleared_xobjects.insert(id);
      scope_.replace_pattern(name, copy);
      return true;
    };
    std::string data;
    FontTable fonts;
    QPDFObjectHandle own_resources = resolve_object_reference(dict.getKey("/Resources"));
    bool readable = reach.kind != Kind::Unreadable;
    if (readable) {
      try {
        append_decoded(pattern, data, ledger_.guard, kContentCopies);
        fonts = read_font_table(own_resources.getKey("/Font"), &ledger_.fonts);
        readable = parses(data);
      } catch (const MemoryShortage&) {
        throw;
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception&) {
        readable = false;
      }
    }
    if (!readable || depth_ >= kMaxFormDepth ||
        std::find(active_.begin(), active_.end(), id) != active_.end()) {
      // Readers cannot draw it either: it goes whole, said in the report.
      ledger_.guard.release(data.capacity() * kContentCopies);
      QPDFObjectHandle empty = pdf_.newStream(std::string());
      copy_entries(dict, empty.getDict());
      if (into) ++(*into)[{name, "", ""}];
      return replace(empty);
    }
    if (reach.kind == Kind::Bounded && reach.box.x0 > reach.box.x1) {
      ledger_.guard.release(data.capacity() * kContentCopies);
      return false;
    }
    // The blocks' parts in the cell's space, once for every copy of the
    // cell that the reach of its content may bring to them; where there
    // are many copies, the whole reach.
    constexpr float kEverything = 1e30f;
    const MaskRect all{-kEverything, -kEverything, 2 * kEverything, 2 * kEverything};
    std::vector<MaskRect> cell;
    const float x_step = std::fabs(number_of(dict.getKey("/XStep")).value_or(0.0f));
    const float y_step = std::fabs(number_of(dict.getKey("/YStep")).value_or(0.0f));
    const bool lattice = reach.kind == Kind::Bounded && std::isfinite(det) && det != 0 &&
                         x_step > 0 && y_step > 0 && std::isfinite(x_step) && std::isfinite(y_step);
    const Box& b = reach.box;
    for (const Box& part : parts) {
      if (!lattice) {
        cell.assign(
            1, reach.kind == Kind::Bounded ? MaskRect{b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0} : all);
        break;
      }
      // The part's corners back in pattern space.
      double u0 = INFINITY, u1 = -INFINITY, v0 = INFINITY, v1 = -INFINITY;
      for (double x : {part.x0, part.x1})
        for (double y : {part.y0, part.y1}) {
          const double dx = x - to_walk.e, dy = y - to_walk.f;
          const double u = (to_walk.d * dx - to_walk.c * dy) / det;
          const double v = (to_walk.a * dy - to_walk.b * dx) / det;
          u0 = std::min(u0, u), u1 = std::max(u1, u), v0 = std::min(v0, v), v1 = std::max(v1, v);
        }
      const double i0 = std::ceil((u0 - b.x1) / x_step), i1 = std::floor((u1 - b.x0) / x_step);
      const double j0 = std::ceil((v0 - b.y1) / y_step), j1 = std::floor((v1 - b.y0) / y_step);
      if (!std::isfinite(i0 + i1 + j0 + j1) || (i1 - i0 + 1) * (j1 - j0 + 1) > 64) {
        cell.assign(1, {b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0});
        break;
      }
      for (double i = i0; i <= i1; ++i)
        for (double j = j0; j <= j1; ++j) {
          const double x0 = std::max<double>(u0 - i * x_step, b.x0);
          const double y0 = std::max<double>(v0 - j * y_step, b.y0);
          const double x1 = std::min<double>(u1 - i * x_step, b.x1);
          const double y1 = std::min<double>(v1 - j * y_step, b.y1);
          if (x1 > x0 && y1 > y0)
            cell.push_back({static_cast<float>(x0), static_cast<float>(y0),
                            static_cast<float>(x1 - x0), static_cast<float>(y1 - y0)});
        }
    }
    if (cell.empty()) {
      ledger_.guard.release(data.capacity() * kContentCopies);
      return false;
    }
    if (cell.size() > 256) cell.assign(1, {b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0});

    ResourceScope cell_scope(pdf_, own_resources);
    cell_scope.fonts = std::move(fonts);
    active_.push_back(id);
    LeftOutImages cell_left_out;
    Painter inner(pdf_, cell, ledger_, cell_scope, depth_ + 1, active_, cell_left_out);
    inner.report_removals = true;
    PageRedactor walk(cell, cell_scope.fonts, data.size() + 64);
    walk.output.guard = &ledger_.guard;
    walk.saved_states.guard = &ledger_.guard;
    walk.painter = &inner;
    walk.report_removals = true;
    UnplacedCounts counts;
    walk.unplaced = &counts;
    (void)walk_content(walk, data);
    ledger_.guard.release(data.capacity() * kContentCopies);
    std::string().swap(data);
    const bool nested = inner.finish_patterns(&counts);
    active_.pop_back();
    // Images of the cell left out are named under the pattern, as a form's are.
    for (const auto& [key, reason] : cell_left_out)
      left_out_.try_emplace({key.first.empty() ? std::string(name) : key.first, key.second},
                            reason);
    cell_scope.finish();
    if (!walk.changed && !nested && !cell_scope.copied()) return false;
    std::string content = walk.output.take();
    ledger_.guard.check(content.size());
    QPDFObjectHandle copy = pdf_.newStream();
    if (std::optional<std::string> packed = ledger_.flate.deflate(content))
      copy.replaceStreamData(*packed, QPDFObjectHandle::newName("/FlateDecode"),
                             QPDFObjectHandle::newNull());
    else
      copy.replaceStreamData(content, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    copy_entries(dict, copy.getDict());
    if (cell_scope.copied()) copy.getDict().replaceKey("/Resources", cell_scope.copy());
    merge_unplaced(counts, name, into);
    return replace(copy);
  }

  // What a form's walk depends on besides the form: the linear part of its
  // transformation, the state it starts from and the blocks in its space.
  static void rewrite_key(std::string& key, QPDFObjGen id, const Matrix& linear,
                          const GraphicsState& state, std::span<const MaskRect> rects) {
    const auto put = [&key](const void* bytes, std::size_t n) {
      key.append(static_cast<const char*>(bytes), n);
    };
    const auto put_text = [&](std::string_view text) {
      const std::size_t n = text.size();
      put(&n, sizeof n);
      key.append(text);
    };
    const int object = id.getObj(), generation = id.getGen();
    put(&object, sizeof object);
    put(&generation, sizeof generation);
    for (float v : {linear.a, linear.b, linear.c, linear.d, state.font_size, state.char_spacing,
                    state.word_spacing, state.horizontal_scaling, state.leading, state.rise,
                    state.line_width})
      put(&v, sizeof v);
    put_text(state.font ? "/" + *state.font : std::string());
    // The font selected before: by its metrics, which outlive no page.
    if (const FontMetrics* m = state.metrics) {
      key += m->two_byte ? 'T' : 't';
      key += m->measurable ? 'M' : 'm';
      key += m->vertical ? 'V' : 'v';
      put(&m->first_char, sizeof m->first_char);
      for (float v : {m->default_width, m->default_doubt, m->box_left, m->box_right, m->box_bottom,
                      m->box_top})
        put(&v, sizeof v);
      put_text(std::string_view(reinterpret_cast<const char*>(m->widths.data()),
                                m->widths.size() * sizeof(float)));
      put_text(std::string_view(reinterpret_cast<const char*>(m->doubts.data()),
                                m->doubts.size() * sizeof(float)));
      put_text(std::string_view(reinterpret_cast<const char*>(m->other_widths.data()),
                                m->other_widths.size() * sizeof(float)));
      put_text(std::string_view(reinterpret_cast<const char*>(m->cid_ranges.data()),
                                m->cid_ranges.size() * sizeof(CidWidthRange)));
      put_text(m->base_font);
    }
    for (const MaskRect& r : rects)
      for (float v : {r.x, r.y, r.width, r.height}) put(&v, sizeof v);
  }

 public:
  // Set when a form was left out for a cycle or the depth.
  bool cut = false;
  // Set for the painter of a walk that measures where its content may paint
  // (PageRedactor::reach): it only adds what it paints to that reach.
  bool reaching = false;
  // Set for the painter of a pattern's cell: every removal in the forms it
  // paints is reported too.
  bool report_removals = false;

 private:
  QPDF& pdf_;
  std::span<const MaskRect> rects_;
  RedactionLedger& ledger_;
  ResourceScope& scope_;
  int depth_;
  std::vector<QPDFObjGen>& active_;
  LeftOutImages& left_out_;
  Matrix base_;
  // The parts of the blocks within each pattern's painted areas.
  std::map<std::string, std::vector<Box>, std::less<>> pattern_uses_;
};

// ---------------------------------------------------------------------------
// Annotations over a rectangle go, and popups that belong to them.

void remove_covered_annotations(QPDFObjectHandle page, std::span<const MaskRect> rects,
                                RedactionLedger& ledger) {
  QPDFObjectHandle annots = resolve_object_reference(page.getKey("/Annots"));
  if (!annots.isArray()) return;
  std::vector<QPDFObjectHandle> kept;
  std::set<QPDFObjGen> removed;
  bool any = false;
  for (QPDFObjectHandle item : annots.aitems()) {
    QPDFObjectHandle annot = resolve_object_reference(item);
    std::optional<Box> box =
        annot.isDictionary() ? rectangle_box(annot.getKey("/Rect"), Matrix{}) : std::nullopt;
    if (box && box_hits(*box, rects)) {
      any = true;
      if (item.isIndirect()) removed.insert(item.getObjGen());
    } else {
      kept.push_back(item);
    }
  }
  if (!any) return;
  std::erase_if(kept, [&removed](QPDFObjectHandle item) {
    QPDFObjectHandle annot = resolve_object_reference(item);
    if (!annot.isDictionary() || !is_name(annot.getKey("/Subtype"), "/Popup")) return false;
    QPDFObjectHandle parent = annot.getKey("/Parent");
    if (!parent.isIndirect() || !removed.contains(parent.getObjGen())) return false;
    if (item.isIndirect()) removed.insert(item.getObjGen());
    return true;
  });
  page.replaceKey("/Annots", QPDFObjectHandle::newArray(kept));
  ledger.removed_annotations.insert(removed.begin(), removed.end());
}

// Streams compressed with Flate alone and no parameters are inflated with the
// reused zlib state; everything else goes through qpdf's filters.
bool plain_flate(QPDFObjectHandle dict) {
  QPDFObjectHandle filter = resolve_object_reference(dict.getKey("/Filter"));
  if (filter.isArray() && filter.getArrayNItems() == 1)
    filter = resolve_object_reference(filter.getArrayItem(0));
  if (!filter.isName() || filter.getName() != "/FlateDecode") return false;
  QPDFObjectHandle parms = resolve_object_reference(dict.getKey("/DecodeParms"));
  return parms.isNull() || (parms.isArray() && parms.getArrayNItems() == 1 &&
                            resolve_object_reference(parms.getArrayItem(0)).isNull());
}

// Joins and decodes the page's content streams into `buffer` (emptied
// first; its room is kept). Throws MemoryShortage when they do not fit.
Result<void> page_content_bytes(QPDFObjectHandle page, std::string& buffer, MemoryGuard& guard,
                                Flate* flate = nullptr) {
  QPDFObjectHandle contents = resolve_object_reference(page.getKey("/Contents"));
  std::vector<QPDFObjectHandle> streams;
  if (contents.isArray())
    streams = contents.getArrayAsVector();
  else if (!contents.isNull())
    streams.push_back(contents);
  buffer.clear();
  const auto before_growth = [&guard](std::size_t room) { guard.check(kContentCopies * room); };
  for (QPDFObjectHandle item : streams) {
    QPDFObjectHandle stream = resolve_object_reference(item);
    if (!stream.isStream())
      return std::unexpected(
          type_error("Stream", kind_name(stream)).context("page content is not a stream"));
    try {
      QPDFObjectHandle dict = stream.getDict();
      if (!dict.hasKey("/Filter")) {
        std::shared_ptr<Buffer> raw = stream.getRawStreamData();
        guard.check(kContentCopies * raw->getSize());
        append_bytes(buffer, raw);
      } else if (!flate || !plain_flate(dict) ||
                 !flate->inflate(view_of(stream.getRawStreamData()), buffer, before_growth)) {
        append_decoded(stream, buffer, guard, kContentCopies);
      }
    } catch (const MemoryShortage&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      return std::unexpected(Error(e.what()).context("cannot decode a page content stream"));
    }
    buffer += '\n';
  }
  return {};
}

std::string page_memory_text(std::string_view page) {
  return std::string(page) + ": its content does not fit in the memory available";
}

std::string page_name(std::uint64_t page_index) {
  return "page index " + std::to_string(page_index);
}

}  // namespace

Error page_memory_error(std::string_view page, const MemoryShortage& shortage) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  return Error(page_memory_text(page) + " (" + std::to_string((shortage.needed + kMiB - 1) / kMiB) +
               " MiB more needed, " + std::to_string(shortage.available / kMiB) +
               " MiB free for it)");
}

namespace {

// Gives back the room of a buffer that one large page grew, so that it does
// not stay taken for the rest of the pass.
void release_if_large(std::string& buffer) {
  if (buffer.capacity() > MemoryGuard::kUnchecked) std::string().swap(buffer);
}

Result<void> rewrite_page(QPDF& pdf, QPDFObjectHandle page,
                          std::span<const PrivacyBlockPayload* const> blocks,
                          RedactionLedger& ledger) {
  const std::vector<MaskRect> rects = mask_rects_for(page_media_box(page), blocks);
  ledger.guard = MemoryGuard();

  ResourceScope scope(pdf, effective_resources(page));
  try {
    scope.fonts = read_font_table(key_of(scope.original(), "/Font"), &ledger.fonts);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()).context("cannot read the page's fonts"));
  }

  std::string& buffer = ledger.content;
  if (Result<void> read = page_content_bytes(page, buffer, ledger.guard, &ledger.flate); !read)
    return std::unexpected(read.error());

  std::vector<QPDFObjGen> active;
  ledger.images_left_out.clear();
  Painter painter(pdf, rects, ledger, scope, 0, active, ledger.images_left_out);
  PageRedactor walk(rects, scope.fonts, 0);
  // The page's content runs inside its own save and restore, so the black
  // rectangles are painted in default user space whatever it left behind.
  // The rewritten text keeps its room from page to page.
  ledger.rewritten.assign("q\n");
  walk.output = ContentText(std::move(ledger.rewritten));
  walk.output.guard = &ledger.guard;
  walk.saved_states.guard = &ledger.guard;
  // Most content is kept as it came.
  walk.output.ensure(buffer.size() + 64);
  // So does the advance table: pages mostly share their fonts. Its font
  // pointer is of the page before and must not match by address.
  ledger.advances.font = nullptr;
  walk.kept_advances = &ledger.advances;
  walk.painter = &painter;
  ledger.unplaced.clear();
  walk.unplaced = &ledger.unplaced;
  ledger.form_rewrites.clear();
  // Read and walked in one pass: the operands of an operation are only
  // copied when the walk keeps them.
  if (Result<void> walked = walk_content(walk, buffer); !walked)
    return std::unexpected(walked.error().context("decode content stream"));
  release_if_large(buffer);
  painter.finish_patterns(&ledger.unplaced);

  const std::string tail = '\n' + closing_operations(walk) + "Q\n" + mask_painting(rects);
  // Room for it first, so that adding it copies nothing.
  walk.output.ensure(tail.size());
  std::string content = walk.output.take();
  content += tail;
  QPDFObjectHandle stream;
  ledger.guard.check(content.size());
  if (std::optional<std::string> packed = ledger.flate.deflate(content)) {
    stream = pdf.newStream();
    stream.replaceStreamData(*packed, QPDFObjectHandle::newName("/FlateDecode"),
                             QPDFObjectHandle::newNull());
  } else {
    // Left for the writer to compress.
    stream = pdf.newStream(content);
  }
  ledger.rewritten = std::move(content);
  release_if_large(ledger.rewritten);

  if (!page.isDictionary())
    return std::unexpected(type_error("Dictionary", kind_name(page)).context("page not a dict"));
  page.replaceKey("/Contents", stream);
  scope.finish();
  if (scope.copied()) page.replaceKey("/Resources", scope.copy());
  remove_covered_annotations(page, rects, ledger);
  // A thumbnail would still show the page as it was.
  page.removeKey("/Thumb");
  ledger.rewritten_pages.insert(page.getObjGen());
  return {};
}

// ---------------------------------------------------------------------------
// Document clean-up.

// Drops fields whose widgets were removed, and parents left without kids.
void prune_fields(QPDFObjectHandle fields, std::set<QPDFObjGen>& removed, int depth) {
  if (!fields.isArray() || depth > 32) return;
  std::vector<QPDFObjectHandle> kept;
  bool changed = false;
  for (QPDFObjectHandle item : fields.aitems()) {
    if (item.isIndirect() && removed.contains(item.getObjGen())) {
      changed = true;
      continue;
    }
    QPDFObjectHandle field = resolve_object_reference(item);
    QPDFObjectHandle kids =
        field.isDictionary() ? resolve_object_reference(field.getKey("/Kids")) : field;
    if (field.isDictionary() && kids.isArray() && kids.getArrayNItems() > 0) {
      prune_fields(kids, removed, depth + 1);
      if (kids.getArrayNItems() == 0 && !is_name(field.getKey("/Subtype"), "/Widget")) {
        if (item.isIndirect()) removed.insert(item.getObjGen());
        changed = true;
        continue;
      }
    }
    kept.push_back(item);
  }
  if (changed) fields.setArrayFromVector(kept);
}

// The names that a page's own content paints with "Do", and those of the
// patterns it paints with; nothing when the content cannot be read or paints
// a form that borrows the page's resources.
struct PaintedNames {
  std::set<std::string> xobjects;
  std::set<std::string> patterns;
};

std::optional<PaintedNames> painted_names(QPDFObjectHandle page, QPDFObjectHandle xobjects) {
  std::string bytes;
  MemoryGuard guard;
  if (!page_content_bytes(page, bytes, guard)) return std::nullopt;
  ContentReader reader(bytes);
  OperationView op;
  PaintedNames names;
  while (true) {
    Result<bool> more = reader.next(op);
    if (!more) return std::nullopt;
    if (!*more) break;
    if ((op.op == "scn" || op.op == "SCN") && !op.operands.empty() &&
        op.operands.back().kind == Operand::Kind::Name)
      names.patterns.insert(op.operands.back().bytes);
    if (op.op != "Do" || op.operands.empty() || op.operands[0].kind != Operand::Kind::Name)
      continue;
    const std::string& name = op.operands[0].bytes;
    QPDFObjectHandle xobject = resolve_object_reference(key_of(xobjects, "/" + name));
    if (xobject.isStream() && is_name(xobject.getDict().getKey("/Subtype"), "/Form") &&
        !resolve_object_reference(xobject.getDict().getKey("/Resources")).isDictionary())
      return std::nullopt;
    names.xobjects.insert(name);
  }
  return names;
}

// A page that shares a resource dictionary with a rewritten page may list a
// cleared XObject or pattern without painting it; the entry alone would keep
// it in the file.
void drop_unpainted_entries(QPDFObjectHandle page, const std::set<QPDFObjGen>& live) {
  QPDFObjectHandle resources = effective_resources(page);
  if (!resources.isDictionary()) return;
  QPDFObjectHandle xobjects = resolve_object_reference(resources.getKey("/XObject"));
  std::optional<PaintedNames> painted;
  QPDFObjectHandle copy;
  for (const char* kind : {"/XObject", "/Pattern"}) {
    QPDFObjectHandle dict = resolve_object_reference(resources.getKey(kind));
    if (!dict.isDictionary()) continue;
    std::vector<std::string> candidates;
    for (auto& [key, value] : dict.ditems())
      if (value.isIndirect() && live.contains(value.getObjGen())) candidates.push_back(key);
    if (candidates.empty()) continue;
    if (!painted) painted = painted_names(page, xobjects);
    if (!painted) return;
    const std::set<std::string>& used =
        kind == std::string_view("/XObject") ? painted->xobjects : painted->patterns;
    QPDFObjectHandle kept = dict.shallowCopy();
    bool changed = false;
    for (const std::string& key : candidates) {
      if (used.contains(key.substr(1))) continue;
      kept.removeKey(key);
      changed = true;
    }
    if (!changed) continue;
    if (!copy.isInitialized()) copy = resources.shallowCopy();
    copy.replaceKey(kind, kept);
  }
  if (copy.isInitialized()) page.replaceKey("/Resources", copy);
}

}  // namespace

Result<void> redact_page(QPDF& pdf, QPDFObjectHandle page,
                         std::span<const PrivacyBlockPayload* const> blocks,
                         RedactionLedger& ledger) {
  try {
    return rewrite_page(pdf, page, blocks, ledger);
  } catch (const MemoryShortage& e) {
    return std::unexpected(page_memory_error(page_name(ledger.page_index), e));
  } catch (const std::bad_alloc& e) {
    return std::unexpected(Error(e.what()).context(page_memory_text(page_name(ledger.page_index))));
  } catch (const std::exception& e) {
    // qpdf reads objects when first used and reports the damage it meets
    // then by throwing: what reading the whole file up front would have said.
    return std::unexpected(Error(e.what()).context("load PDF"));
  }
}

void finish_redaction(QPDF& pdf, RedactionLedger& ledger) {
  if (!ledger.removed_annotations.empty()) {
    std::set<QPDFObjGen> removed = ledger.removed_annotations;
    QPDFObjectHandle acroform = resolve_object_reference(key_of(pdf.getRoot(), "/AcroForm"));
    if (acroform.isDictionary())
      prune_fields(resolve_object_reference(acroform.getKey("/Fields")), removed, 0);
    // Other objects may still point at them (replies, popups, the structure
    // tree); emptying the objects cuts every such path.
    for (const QPDFObjGen& id : removed) pdf.replaceObject(id, QPDFObjectHandle::newNull());
  }
  if (!ledger.cleared_xobjects.empty()) {
    std::set<QPDFObjGen> reachable = reachable_objects(pdf);
    std::set<QPDFObjGen> live;
    for (const QPDFObjGen& id : ledger.cleared_xobjects)
      if (reachable.contains(id)) live.insert(id);
    if (live.empty()) return;
    for (QPDFObjectHandle page : pdf.getAllPages())
      if (!ledger.rewritten_pages.contains(page.getObjGen())) drop_unpainted_entries(page, live);
  }
}

}  // namespace tavrin::pdf
