#include "pdf/image_samples.hpp"

#include <dlfcn.h>
#include <qpdf/Buffer.hh>

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>
#include <openjpeg.h>
#include <tiffio.h>

#include <jbig2.h>
// jbig2.h defines `inline` away for C compilers without it, C++ too.
#undef inline

#include "pdf/objects.hpp"

namespace tavrin::pdf {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The decoded samples and the copy cleared from them are held at once.
constexpr std::uint64_t kImageCopies = 2;

// Decoders are handed no more than this much room for one image's samples.
constexpr std::uint64_t kMaxImageBytes = std::uint64_t{1} << 31;

std::expected<void, std::string> take_room(MemoryGuard& guard, std::uint64_t bytes) {
  if (bytes > kMaxImageBytes) return std::unexpected("its samples would take more than 2 GiB");
  guard.check(bytes * kImageCopies);
  return {};
}

std::string text_of(const std::string& what, std::string_view detail) {
  return detail.empty() ? what : what + " (" + std::string(detail) + ")";
}

// ---- The decoders' libraries ----------------------------------------------

// Each decoder's library is loaded at the first image that needs it: the
// pass, and the app that links it, start without them and the libraries
// they bring (libtiff's alone are eight).
class Library {
 public:
  explicit Library(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
  template <typename F>
  void bind(F*& fn, const char* name) {
    fn = handle_ ? reinterpret_cast<F*>(::dlsym(handle_, name)) : nullptr;
    if (!fn) bound_ = false;
  }
  bool bound() const { return handle_ && bound_; }

 private:
  void* handle_;
  bool bound_ = true;
};

#define TAVRIN_DECLARE(name) decltype(&::name) name = nullptr;
#define TAVRIN_BIND(name) library.bind(api.name, #name);
#define TAVRIN_API(Api, loader, soname, LIST) \
  struct Api {                                \
    LIST(TAVRIN_DECLARE)                      \
    bool loaded = false;                      \
  };                                          \
  const Api& loader() {                       \
    static const Api loaded_api = [] {        \
      Api api;                                \
      Library library(soname);                \
      LIST(TAVRIN_BIND)                       \
      api.loaded = library.bound();           \
      return api;                             \
    }();                                      \
    return loaded_api;                        \
  }

// clang-format off
#define TAVRIN_JPEG_API(X)                                                    \
  X(jpeg_std_error) X(jpeg_CreateDecompress) X(jpeg_mem_src) X(jpeg_read_header) \
  X(jpeg_start_decompress) X(jpeg_read_scanlines) X(jpeg_abort_decompress)      \
  X(jpeg_destroy_decompress)
#define TAVRIN_TIFF_API(X)                                                          \
  X(TIFFOpenOptionsAlloc) X(TIFFOpenOptionsFree) X(TIFFOpenOptionsSetErrorHandlerExtR) \
  X(TIFFOpenOptionsSetWarningHandlerExtR) X(TIFFClientOpenExt) X(TIFFReadEncodedStrip) \
  X(TIFFClose)
#define TAVRIN_JBIG2_API(X)                                                            \
  X(jbig2_ctx_new_imp) X(jbig2_data_in) X(jbig2_make_global_ctx) X(jbig2_complete_page) \
  X(jbig2_page_out) X(jbig2_release_page) X(jbig2_ctx_free) X(jbig2_global_ctx_free)
#define TAVRIN_OPJ_API(X)                                                           \
  X(opj_create_decompress) X(opj_set_error_handler) X(opj_set_warning_handler)       \
  X(opj_set_info_handler) X(opj_set_default_decoder_parameters) X(opj_setup_decoder) \
  X(opj_stream_default_create) X(opj_stream_set_user_data)                           \
  X(opj_stream_set_user_data_length) X(opj_stream_set_read_function)                 \
  X(opj_stream_set_skip_function) X(opj_stream_set_seek_function) X(opj_read_header) \
  X(opj_decode) X(opj_end_decompress) X(opj_image_destroy) X(opj_stream_destroy)     \
  X(opj_destroy_codec)
// clang-format on

// The sonames of Debian's packages (libjpeg62-turbo, libtiff6, libjbig2dec0,
// libopenjp2-7), whose headers the build reads.
TAVRIN_API(JpegApi, jpeg_api, "libjpeg.so.62", TAVRIN_JPEG_API)
TAVRIN_API(TiffApi, tiff_api, "libtiff.so.6", TAVRIN_TIFF_API)
TAVRIN_API(Jbig2Api, jbig2_api, "libjbig2dec.so.0", TAVRIN_JBIG2_API)
TAVRIN_API(OpjApi, opj_api, "libopenjp2.so.7", TAVRIN_OPJ_API)

#undef TAVRIN_API
#undef TAVRIN_BIND
#undef TAVRIN_DECLARE
#undef TAVRIN_JPEG_API
#undef TAVRIN_TIFF_API
#undef TAVRIN_JBIG2_API
#undef TAVRIN_OPJ_API

std::unexpected<std::string> not_installed(std::string_view filter, std::string_view soname) {
  return std::unexpected(std::string(filter) + ": its decoder " + std::string(soname) +
                         " cannot be loaded");
}

// ---- JPEG -----------------------------------------------------------------

struct JpegFailure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_failed(j_common_ptr cinfo) {
  auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, failure->message);
  std::longjmp(failure->jump, 1);
}

// Readers show a JPEG with damaged data as the decoder fills it in: so is it
// read here, for the rest of it to stay as shown.
void jpeg_quiet(j_common_ptr, int) {}

struct JpegDecoder {
  const JpegApi& api = jpeg_api();
  jpeg_decompress_struct cinfo{};
  JpegFailure failure{};
  bool created = false;
  ~JpegDecoder() {
    if (created) api.jpeg_destroy_decompress(&cinfo);
  }
};

// The libjpeg steps that may longjmp live in functions without C++ objects
// that need destroying.
bool jpeg_header(JpegDecoder& d, Bytes data) {
  d.cinfo.err = d.api.jpeg_std_error(&d.failure.mgr);
  d.failure.mgr.error_exit = jpeg_failed;
  d.failure.mgr.emit_message = jpeg_quiet;
  if (setjmp(d.failure.jump)) return false;
  d.api.jpeg_CreateDecompress(&d.cinfo, JPEG_LIB_VERSION, sizeof d.cinfo);
  d.created = true;
  d.api.jpeg_mem_src(&d.cinfo, data.data(), static_cast<unsigned long>(data.size()));
  d.api.jpeg_read_header(&d.cinfo, TRUE);
  return true;
}

bool jpeg_rows(JpegDecoder& d, std::uint8_t* out, std::size_t stride) {
  if (setjmp(d.failure.jump)) return false;
  d.api.jpeg_start_decompress(&d.cinfo);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JSAMPROW row = out + std::size_t{d.cinfo.output_scanline} * stride;
    if (d.api.jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) return false;
  }
  d.api.jpeg_abort_decompress(&d.cinfo);
  return true;
}

// /ColorTransform of the JPEG's parameters: 1 for YCbCr (YCCK), 0 for none,
// -1 where the file's own markers decide.
int color_transform(QPDFObjectHandle parms) {
  parms = resolve_object_reference(parms);
  if (!parms.isDictionary()) return -1;
  std::optional<float> value = number_of(parms.getKey("/ColorTransform"));
  if (!value) return -1;
  return *value == 0 ? 0 : 1;
}

std::expected<DecodedImage, std::string> decode_jpeg(Bytes data, QPDFObjectHandle parms,
                                                     const DeclaredLayout& declared,
                                                     MemoryGuard& guard) {
  if (!jpeg_api().loaded) return not_installed("DCTDecode", "libjpeg.so.62");
  JpegDecoder d;
  if (!jpeg_header(d, data))
    return std::unexpected(text_of("DCTDecode: the data is damaged", d.failure.message));
  jpeg_decompress_struct& cinfo = d.cinfo;
  const int components = cinfo.num_components;
  if (components != 1 && components != 3 && components != 4)
    return std::unexpected("DCTDecode: " + std::to_string(components) + " colour components");
  // The samples as stored, in the colour space the image names: the
  // inversion of an Adobe CMYK JPEG stays with its /Decode.
  const int transform = color_transform(parms);
  if (components == 3) {
    if (transform >= 0) cinfo.jpeg_color_space = transform ? JCS_YCbCr : JCS_RGB;
    cinfo.out_color_space = JCS_RGB;
  } else if (components == 4) {
    if (transform >= 0) cinfo.jpeg_color_space = transform ? JCS_YCCK : JCS_CMYK;
    cinfo.out_color_space = JCS_CMYK;
  } else {
    cinfo.out_color_space = JCS_GRAYSCALE;
  }
  DecodedImage image;
  image.layout = {cinfo.image_width, cinfo.image_height, 8, static_cast<std::uint64_t>(components)};
  if (declared.layout.width != image.layout.width || declared.layout.height != image.layout.height)
    return std::unexpected("DCTDecode: the JPEG is " + std::to_string(image.layout.width) + "x" +
                           std::to_string(image.layout.height) + ", the image " +
                           std::to_string(declared.layout.width) + "x" +
                           std::to_string(declared.layout.height));
  if (declared.image_mask) {
    if (components != 1) return std::unexpected("DCTDecode: a stencil mask of several components");
  } else if (declared.layout.components != 0 &&
             declared.layout.components != image.layout.components) {
    return std::unexpected("DCTDecode: " + std::to_string(components) +
                           " colour components where its colour space has " +
                           std::to_string(declared.layout.components));
  }
  // A progressive JPEG holds all its coefficients, two bytes a sample, as
  // its scans come in.
  const std::uint64_t coefficients =
      cinfo.progressive_mode ? image.layout.width * image.layout.height * image.layout.components
                             : 0;
  if (auto room = take_room(guard, image.layout.stride() * image.layout.height + coefficients);
      !room)
    return std::unexpected("DCTDecode: " + room.error());
  image.samples.resize(image.layout.stride() * image.layout.height);
  if (!jpeg_rows(d, reinterpret_cast<std::uint8_t*>(image.samples.data()), image.layout.stride()))
    return std::unexpected(text_of("DCTDecode: the data is damaged", d.failure.message));
  if (declared.image_mask) {
    // A one-bit mask: readers take a sample of half or more as 1.
    std::string bits((image.layout.width + 7) / 8 * image.layout.height, '\0');
    const std::uint64_t row_bytes = (image.layout.width + 7) / 8;
    for (std::uint64_t y = 0; y < image.layout.height; ++y)
      for (std::uint64_t x = 0; x < image.layout.width; ++x)
        if (static_cast<std::uint8_t>(image.samples[y * image.layout.width + x]) >= 128)
          bits[y * row_bytes + x / 8] |= static_cast<char>(0x80 >> (x % 8));
    image.samples = std::move(bits);
    image.layout.bits = 1;
  }
  return image;
}

// ---- CCITT fax ------------------------------------------------------------

// The coded rows as the single strip of a TIFF in memory, which libtiff
// reads with its fax decoder.
struct TiffMemory {
  std::string file;
  std::uint64_t at = 0;
};

tmsize_t tiff_read(thandle_t handle, void* buffer, tmsize_t size) {
  auto* m = static_cast<TiffMemory*>(handle);
  if (size < 0 || m->at >= m->file.size()) return 0;
  const std::uint64_t n =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->file.size() - m->at);
  std::memcpy(buffer, m->file.data() + m->at, n);
  m->at += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t) {
  return -1;
}

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* m = static_cast<TiffMemory*>(handle);
  const std::uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->file.size() : 0;
  m->at = base + offset;
  return m->at;
}

int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t handle) {
  return static_cast<TiffMemory*>(handle)->file.size();
}
int tiff_map(thandle_t, void**, toff_t*) {
  return 0;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* message = static_cast<std::string*>(user);
  if (message->empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    *message = text;
  }
  return 1;
}

int tiff_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8 & 0xFF);
}

void put32(std::string& out, std::uint64_t v) {
  put16(out, static_cast<unsigned>(v & 0xFFFF));
  put16(out, static_cast<unsigned>(v >> 16 & 0xFFFF));
}

// A little-endian TIFF of one bilevel strip: header, one directory, data.
std::string fax_tiff(Bytes data, std::uint64_t columns, std::uint64_t rows, int compression,
                     std::uint32_t options) {
  struct Entry {
    unsigned tag, type;
    std::uint64_t value;
  };
  constexpr unsigned kShort = 3, kLong = 4;
  std::vector<Entry> entries = {
      {TIFFTAG_IMAGEWIDTH, kLong, columns},
      {TIFFTAG_IMAGELENGTH, kLong, rows},
      {TIFFTAG_BITSPERSAMPLE, kShort, 1},
      {TIFFTAG_COMPRESSION, kShort, static_cast<std::uint64_t>(compression)},
      {TIFFTAG_PHOTOMETRIC, kShort, PHOTOMETRIC_MINISWHITE},
      {TIFFTAG_STRIPOFFSETS, kLong, 0},  // set below
      {TIFFTAG_SAMPLESPERPIXEL, kShort, 1},
      {TIFFTAG_ROWSPERSTRIP, kLong, rows},
      {TIFFTAG_STRIPBYTECOUNTS, kLong, data.size()},
      {static_cast<unsigned>(compression == COMPRESSION_CCITTFAX4 ? TIFFTAG_T6OPTIONS
                                                                  : TIFFTAG_T4OPTIONS),
       kLong, options},
  };
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  const std::uint64_t directory_bytes = 2 + entries.size() * 12 + 4;
  const std::uint64_t data_at = 8 + directory_bytes;
  std::string out = "II";
  put16(out, 42);
  put32(out, 8);
  put16(out, static_cast<unsigned>(entries.size()));
  for (const Entry& e : entries) {
    put16(out, e.tag);
    put16(out, e.type);
    put32(out, 1);
    const std::uint64_t value = e.tag == TIFFTAG_STRIPOFFSETS ? data_at : e.value;
    if (e.type == kShort) {
      put16(out, static_cast<unsigned>(value));
      put16(out, 0);
    } else {
      put32(out, value);
    }
  }
  put32(out, 0);
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  return out;
}

struct TiffCloser {
  void operator()(TIFF* tiff) const { tiff_api().TIFFClose(tiff); }
};
struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* options) const { tiff_api().TIFFOpenOptionsFree(options); }
};

std::expected<DecodedImage, std::string> decode_ccitt(Bytes data, QPDFObjectHandle parms,
                                                      const DeclaredLayout& declared,
                                                      MemoryGuard& guard) {
  parms = resolve_object_reference(parms);
  auto number = [&parms](const char* key, float fallback) {
    if (!parms.isDictionary()) return fallback;
    return number_of(parms.getKey(key)).value_or(fallback);
  };
  auto flag = [&parms](const char* key) {
    if (!parms.isDictionary()) return false;
    QPDFObjectHandle value = resolve_object_reference(parms.getKey(key));
    return value.isBool() && value.getBoolValue();
  };
  const float k = number("/K", 0);
  const float columns = number("/Columns", 1728);
  const float rows = number("/Rows", 0);
  const bool black_is_1 = flag("/BlackIs1");
  const bool byte_align = flag("/EncodedByteAlign");
  if (!(columns >= 1) || columns > 1e6f || !(rows >= 0) || rows > 1e6f)
    return std::unexpected("CCITTFaxDecode: its /Columns or /Rows are out of range");
  DecodedImage image;
  image.layout = {static_cast<std::uint64_t>(columns),
                  rows >= 1 ? static_cast<std::uint64_t>(rows) : declared.layout.height, 1, 1};
  if (image.layout.width != declared.layout.width || image.layout.height < declared.layout.height)
    return std::unexpected("CCITTFaxDecode: " + std::to_string(image.layout.width) + "x" +
                           std::to_string(image.layout.height) + " rows coded, the image " +
                           std::to_string(declared.layout.width) + "x" +
                           std::to_string(declared.layout.height));
  image.layout.height = declared.layout.height;
  int compression;
  std::uint32_t options = 0;
  if (k < 0) {
    // libtiff reads Group 4 rows only as they come, not aligned to bytes.
    if (byte_align) return std::unexpected("CCITTFaxDecode: Group 4 rows aligned to bytes");
    compression = COMPRESSION_CCITTFAX4;
  } else {
    compression = COMPRESSION_CCITTFAX3;
    if (k > 0) options |= GROUP3OPT_2DENCODING;
    if (byte_align) options |= GROUP3OPT_FILLBITS;
  }
  const std::uint64_t stride = image.layout.stride();
  if (auto room = take_room(guard, stride * image.layout.height + data.size()); !room)
    return std::unexpected("CCITTFaxDecode: " + room.error());

  const TiffApi& tiff_library = tiff_api();
  if (!tiff_library.loaded) return not_installed("CCITTFaxDecode", "libtiff.so.6");
  TiffMemory memory{fax_tiff(data, image.layout.width, image.layout.height, compression, options)};
  std::string message;
  std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> open_options(
      tiff_library.TIFFOpenOptionsAlloc());
  if (!open_options) throw std::bad_alloc();
  tiff_library.TIFFOpenOptionsSetErrorHandlerExtR(open_options.get(), tiff_error, &message);
  tiff_library.TIFFOpenOptionsSetWarningHandlerExtR(open_options.get(), tiff_warning, nullptr);
  std::unique_ptr<TIFF, TiffCloser> tiff(tiff_library.TIFFClientOpenExt(
      "fax", "rm", &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
      tiff_unmap, open_options.get()));
  if (!tiff) return std::unexpected(text_of("CCITTFaxDecode: the data is damaged", message));
  image.samples.resize(stride * image.layout.height);
  const tmsize_t read = tiff_library.TIFFReadEncodedStrip(
      tiff.get(), 0, image.samples.data(), static_cast<tmsize_t>(image.samples.size()));
  if (read < 0 || !message.empty())
    return std::unexpected(text_of("CCITTFaxDecode: the data is damaged", message));
  // libtiff gives black as 1; the filter gives black as 0 unless /BlackIs1.
  if (!black_is_1)
    for (char& byte : image.samples) byte = static_cast<char>(~byte);
  return image;
}

// ---- JBIG2 ----------------------------------------------------------------

struct Jbig2Message {
  std::string text;
};

void jbig2_note(void* data, const char* msg, Jbig2Severity severity, std::uint32_t) {
  auto* note = static_cast<Jbig2Message*>(data);
  if (severity == JBIG2_SEVERITY_FATAL && note->text.empty() && msg) note->text = msg;
}

// jbig2dec's allocations, held to what the image may need: a page whose
// header claims more than the image's size would be allocated before its
// data is read.
struct Jbig2Room {
  Jbig2Allocator allocator;
  std::uint64_t held = 0;
  std::uint64_t limit = 0;
};

constexpr std::size_t kJbig2Header = 16;  // the size of each block, before it

void* jbig2_room_alloc(Jbig2Allocator* allocator, std::size_t size) {
  auto* room = reinterpret_cast<Jbig2Room*>(allocator);
  if (size > room->limit - std::min(room->limit, room->held)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kJbig2Header));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  room->held += size;
  return block + kJbig2Header;
}

void jbig2_room_free(Jbig2Allocator* allocator, void* p) {
  if (!p) return;
  auto* room = reinterpret_cast<Jbig2Room*>(allocator);
  unsigned char* block = static_cast<unsigned char*>(p) - kJbig2Header;
  std::size_t size;
  std::memcpy(&size, block, sizeof size);
  room->held -= size;
  std::free(block);
}

void* jbig2_room_realloc(Jbig2Allocator* allocator, void* p, std::size_t size) {
  if (!p) return jbig2_room_alloc(allocator, size);
  auto* room = reinterpret_cast<Jbig2Room*>(allocator);
  unsigned char* block = static_cast<unsigned char*>(p) - kJbig2Header;
  std::size_t old;
  std::memcpy(&old, block, sizeof old);
  if (size > old && size - old > room->limit - std::min(room->limit, room->held)) return nullptr;
  auto* moved = static_cast<unsigned char*>(std::realloc(block, size + kJbig2Header));
  if (!moved) return nullptr;
  std::memcpy(moved, &size, sizeof size);
  room->held = room->held - old + size;
  return moved + kJbig2Header;
}

struct Jbig2Contexts {
  Jbig2Ctx* globals_ctx = nullptr;
  Jbig2GlobalCtx* globals = nullptr;
  Jbig2Ctx* page_ctx = nullptr;
  Jbig2Image* page = nullptr;
  ~Jbig2Contexts() {
    const Jbig2Api& api = jbig2_api();
    if (page) api.jbig2_release_page(page_ctx, page);
    if (page_ctx) api.jbig2_ctx_free(page_ctx);
    if (globals)
      api.jbig2_global_ctx_free(globals);
    else if (globals_ctx)
      api.jbig2_ctx_free(globals_ctx);
  }
};

std::expected<DecodedImage, std::string> decode_jbig2(Bytes data, QPDFObjectHandle parms,
                                                      const DeclaredLayout& declared,
                                                      MemoryGuard& guard) {
  const Jbig2Api& api = jbig2_api();
  if (!api.loaded) return not_installed("JBIG2Decode", "libjbig2dec.so.0");
  Jbig2Message note;
  // The page, its regions and symbols: a few times the image's bytes.
  Jbig2Room room{
      {jbig2_room_alloc, jbig2_room_free, jbig2_room_realloc},
      0,
      std::max<std::uint64_t>(std::uint64_t{16} << 20,
                              8 * ((declared.layout.width + 7) / 8 * declared.layout.height))};
  Jbig2Contexts c;
  auto failed = [&note](std::string_view what) {
    return std::unexpected(text_of("JBIG2Decode: " + std::string(what), note.text));
  };
  // The page's own stride is its width's bytes: the room is asked first.
  if (auto room = take_room(guard, (declared.layout.width + 7) / 8 * declared.layout.height); !room)
    return std::unexpected("JBIG2Decode: " + room.error());
  parms = resolve_object_reference(parms);
  QPDFObjectHandle globals = parms.isDictionary()
                                 ? resolve_object_reference(parms.getKey("/JBIG2Globals"))
                                 : QPDFObjectHandle::newNull();
  if (globals.isStream()) {
    std::shared_ptr<Buffer> bytes;
    try {
      bytes = globals.getStreamData(qpdf_dl_generalized);
    } catch (const std::exception& e) {
      return std::unexpected("JBIG2Decode: its /JBIG2Globals cannot be read (" +
                             std::string(e.what()) + ")");
    }
    c.globals_ctx =
        api.jbig2_ctx_new_imp(&room.allocator, JBIG2_OPTIONS_EMBEDDED, nullptr, jbig2_note, &note,
                              JBIG2_VERSION_MAJOR, JBIG2_VERSION_MINOR);
    if (!c.globals_ctx) throw std::bad_alloc();
    if (api.jbig2_data_in(c.globals_ctx, bytes->getBuffer(), bytes->getSize()) < 0)
      return failed("its /JBIG2Globals are damaged");
    c.globals = api.jbig2_make_global_ctx(c.globals_ctx);
    if (!c.globals) return failed("its /JBIG2Globals are damaged");
  }
  c.page_ctx = api.jbig2_ctx_new_imp(&room.allocator, JBIG2_OPTIONS_EMBEDDED, c.globals, jbig2_note,
                                     &note, JBIG2_VERSION_MAJOR, JBIG2_VERSION_MINOR);
  if (!c.page_ctx) throw std::bad_alloc();
  if (api.jbig2_data_in(c.page_ctx, data.data(), data.size()) < 0 ||
      api.jbig2_complete_page(c.page_ctx) < 0)
    return failed("the data is damaged");
  c.page = api.jbig2_page_out(c.page_ctx);
  if (!c.page) return failed("it holds no page");
  if (c.page->width != declared.layout.width || c.page->height != declared.layout.height)
    return std::unexpected("JBIG2Decode: the page is " + std::to_string(c.page->width) + "x" +
                           std::to_string(c.page->height) + ", the image " +
                           std::to_string(declared.layout.width) + "x" +
                           std::to_string(declared.layout.height));
  DecodedImage image;
  image.layout = {c.page->width, c.page->height, 1, 1};
  const std::uint64_t stride = image.layout.stride();
  image.samples.resize(stride * image.layout.height);
  // JBIG2 gives black as 1, the filter as 0.
  for (std::uint64_t y = 0; y < image.layout.height; ++y) {
    const std::uint8_t* from = c.page->data + y * c.page->stride;
    char* to = image.samples.data() + y * stride;
    for (std::uint64_t x = 0; x < stride; ++x) to[x] = static_cast<char>(~from[x]);
  }
  return image;
}

// ---- JPEG 2000 ------------------------------------------------------------

struct OpjInput {
  Bytes data;
  std::uint64_t at = 0;
};

OPJ_SIZE_T opj_read(void* buffer, OPJ_SIZE_T size, void* user) {
  auto* in = static_cast<OpjInput*>(user);
  if (in->at >= in->data.size()) return static_cast<OPJ_SIZE_T>(-1);
  const std::uint64_t n = std::min<std::uint64_t>(size, in->data.size() - in->at);
  std::memcpy(buffer, in->data.data() + in->at, n);
  in->at += n;
  return n;
}

OPJ_OFF_T opj_skip(OPJ_OFF_T count, void* user) {
  auto* in = static_cast<OpjInput*>(user);
  if (count < 0) {
    const std::uint64_t back = std::min<std::uint64_t>(static_cast<std::uint64_t>(-count), in->at);
    in->at -= back;
    return -static_cast<OPJ_OFF_T>(back);
  }
  const std::uint64_t ahead =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(count), in->data.size() - in->at);
  in->at += ahead;
  return static_cast<OPJ_OFF_T>(ahead);
}

OPJ_BOOL opj_seek(OPJ_OFF_T offset, void* user) {
  auto* in = static_cast<OpjInput*>(user);
  if (offset < 0 || static_cast<std::uint64_t>(offset) > in->data.size()) return OPJ_FALSE;
  in->at = static_cast<std::uint64_t>(offset);
  return OPJ_TRUE;
}

void opj_note(const char* msg, void* user) {
  auto* text = static_cast<std::string*>(user);
  if (text->empty() && msg) {
    *text = msg;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  }
}
void opj_quiet(const char*, void*) {}

struct OpjDecoder {
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;
  ~OpjDecoder() {
    const OpjApi& api = opj_api();
    if (image) api.opj_image_destroy(image);
    if (stream) api.opj_stream_destroy(stream);
    if (codec) api.opj_destroy_codec(codec);
  }
};

std::expected<DecodedImage, std::string> decode_jpx(Bytes data, QPDFObjectHandle dict,
                                                    const DeclaredLayout& declared,
                                                    MemoryGuard& guard) {
  static constexpr std::uint8_t kJp2[] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' '};
  const bool jp2 = data.size() >= sizeof kJp2 && std::memcmp(data.data(), kJp2, sizeof kJp2) == 0;
  const OpjApi& api = opj_api();
  if (!api.loaded) return not_installed("JPXDecode", "libopenjp2.so.7");
  OpjDecoder d;
  std::string message;
  d.codec = api.opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!d.codec) throw std::bad_alloc();
  api.opj_set_error_handler(d.codec, opj_note, &message);
  api.opj_set_warning_handler(d.codec, opj_quiet, nullptr);
  api.opj_set_info_handler(d.codec, opj_quiet, nullptr);
  opj_dparameters_t parameters;
  api.opj_set_default_decoder_parameters(&parameters);
  if (!api.opj_setup_decoder(d.codec, &parameters))
    return std::unexpected(text_of("JPXDecode: the data is damaged", message));
  OpjInput in{data};
  d.stream = api.opj_stream_default_create(OPJ_TRUE);
  if (!d.stream) throw std::bad_alloc();
  api.opj_stream_set_user_data(d.stream, &in, nullptr);
  api.opj_stream_set_user_data_length(d.stream, data.size());
  api.opj_stream_set_read_function(d.stream, opj_read);
  api.opj_stream_set_skip_function(d.stream, opj_skip);
  api.opj_stream_set_seek_function(d.stream, opj_seek);
  if (!api.opj_read_header(d.stream, d.codec, &d.image) || !d.image)
    return std::unexpected(text_of("JPXDecode: the data is damaged", message));
  const opj_image_t& header = *d.image;
  const std::uint64_t width = header.x1 - header.x0, height = header.y1 - header.y0;
  if (header.numcomps < 1 || width != declared.layout.width || height != declared.layout.height)
    return std::unexpected("JPXDecode: the data is " + std::to_string(width) + "x" +
                           std::to_string(height) + ", the image " +
                           std::to_string(declared.layout.width) + "x" +
                           std::to_string(declared.layout.height));
  // Its samples held as 32-bit numbers while they are decoded.
  if (auto room = take_room(guard, width * height * header.numcomps * 4); !room)
    return std::unexpected("JPXDecode: " + room.error());
  if (!api.opj_decode(d.codec, d.stream, d.image) || !api.opj_end_decompress(d.codec, d.stream))
    return std::unexpected(text_of("JPXDecode: the data is damaged", message));
  const opj_image_t& decoded = *d.image;

  // How many of its components are colour: the image's own colour space,
  // else the data's; one more may be its soft mask.
  std::uint64_t colours = declared.layout.components;
  DecodedImage image;
  if (declared.image_mask) {
    colours = 1;
  } else if (colours == 0) {
    switch (decoded.color_space) {
      case OPJ_CLRSPC_GRAY:
        colours = 1;
        break;
      case OPJ_CLRSPC_SRGB:
        colours = 3;
        break;
      case OPJ_CLRSPC_CMYK:
        colours = 4;
        break;
      case OPJ_CLRSPC_UNSPECIFIED:
      case OPJ_CLRSPC_UNKNOWN:
        colours = decoded.numcomps >= 4 ? 4 : decoded.numcomps >= 3 ? 3 : 1;
        break;
      default:
        return std::unexpected("JPXDecode: a colour space other than grey, sRGB or CMYK");
    }
    image.color_space = colours == 1 ? "/DeviceGray" : colours == 3 ? "/DeviceRGB" : "/DeviceCMYK";
  }
  if (decoded.numcomps < colours)
    return std::unexpected("JPXDecode: " + std::to_string(decoded.numcomps) +
                           " components for a colour space of " + std::to_string(colours));
  const std::uint32_t used = static_cast<std::uint32_t>(colours);
  for (std::uint32_t c = 0; c < decoded.numcomps; ++c) {
    const opj_image_comp_t& comp = decoded.comps[c];
    if (comp.w != width || comp.h != height || comp.dx != 1 || comp.dy != 1 || !comp.data ||
        comp.prec < 1 || comp.prec > 16)
      return std::unexpected("JPXDecode: its components are subsampled or of more than 16 bits");
  }
  QPDFObjectHandle in_data = resolve_object_reference(dict.getKey("/SMaskInData"));
  const bool alpha = !declared.image_mask && decoded.numcomps > used &&
                     number_of(in_data).value_or(0) != 0 &&
                     !resolve_object_reference(dict.getKey("/SMask")).isStream();
  std::uint32_t precision = 0;
  for (std::uint32_t c = 0; c < used; ++c) precision = std::max(precision, decoded.comps[c].prec);
  const std::uint64_t bits = declared.image_mask ? 1 : precision > 8 ? 16 : 8;
  image.own_depth = !declared.image_mask;
  image.layout = {width, height, bits, colours};
  if (auto room = take_room(guard, image.layout.stride() * height + (alpha ? width * height : 0));
      !room)
    return std::unexpected("JPXDecode: " + room.error());
  image.samples.resize(image.layout.stride() * height);
  // Each component scaled to the depth written.
  auto sample = [&decoded](std::uint32_t c, std::uint64_t i, std::uint64_t bits) {
    const opj_image_comp_t& comp = decoded.comps[c];
    std::int64_t v = comp.data[i];
    if (comp.sgnd) v += std::int64_t{1} << (comp.prec - 1);
    const std::int64_t top = (std::int64_t{1} << comp.prec) - 1;
    v = std::clamp<std::int64_t>(v, 0, top);
    const std::int64_t out_top = (std::int64_t{1} << bits) - 1;
    return static_cast<std::uint32_t>((v * out_top + top / 2) / top);
  };
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(image.samples.data());
  for (std::uint64_t y = 0; y < height; ++y) {
    std::uint8_t* row = out + y * image.layout.stride();
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t i = y * width + x;
      if (bits == 1) {
        if (sample(0, i, 1)) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        continue;
      }
      for (std::uint32_t c = 0; c < used; ++c) {
        const std::uint32_t v = sample(c, i, bits);
        if (bits == 8) {
          row[x * used + c] = static_cast<std::uint8_t>(v);
        } else {
          row[(x * used + c) * 2] = static_cast<std::uint8_t>(v >> 8);
          row[(x * used + c) * 2 + 1] = static_cast<std::uint8_t>(v & 0xFF);
        }
      }
    }
  }
  if (alpha) {
    image.alpha.resize(width * height);
    for (std::uint64_t i = 0; i < width * height; ++i)
      image.alpha[i] = static_cast<char>(sample(used, i, 8));
  }
  return image;
}

// ---- The filters ----------------------------------------------------------

std::vector<QPDFObjectHandle> as_list(QPDFObjectHandle object) {
  object = resolve_object_reference(object);
  if (object.isArray()) return object.getArrayAsVector();
  if (object.isNull()) return {};
  return {object};
}

}  // namespace

std::optional<std::expected<DecodedImage, std::string>> decode_coded_image(
    QPDF& pdf, QPDFObjectHandle image, const DeclaredLayout& declared, MemoryGuard& guard) {
  QPDFObjectHandle dict = image.getDict();
  std::vector<QPDFObjectHandle> filters = as_list(dict.getKey("/Filter"));
  if (filters.empty()) return std::nullopt;
  QPDFObjectHandle last = resolve_object_reference(filters.back());
  if (!last.isName()) return std::nullopt;
  const std::string name = last.getName();
  if (name != "/DCTDecode" && name != "/DCT" && name != "/CCITTFaxDecode" && name != "/CCF" &&
      name != "/JBIG2Decode" && name != "/JPXDecode")
    return std::nullopt;
  std::vector<QPDFObjectHandle> parms = as_list(dict.getKey("/DecodeParms"));
  if (parms.empty()) parms = as_list(dict.getKey("/DP"));
  QPDFObjectHandle last_parms =
      parms.size() == filters.size() ? parms.back() : QPDFObjectHandle::newNull();
  if (filters.size() == 1 && !parms.empty() && parms.size() != 1) last_parms = parms.front();

  // What the last filter reads: the stored data, or what qpdf makes of the
  // filters before it.
  std::shared_ptr<Buffer> coded;
  try {
    std::shared_ptr<Buffer> raw = image.getRawStreamData();
    if (filters.size() == 1) {
      coded = raw;
    } else {
      guard.check(raw->getSize());
      QPDFObjectHandle leading = pdf.newStream(
          std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()));
      filters.pop_back();
      leading.getDict().replaceKey("/Filter", QPDFObjectHandle::newArray(filters));
      if (parms.size() == filters.size() + 1) {
        parms.pop_back();
        leading.getDict().replaceKey("/DecodeParms", QPDFObjectHandle::newArray(parms));
      }
      coded = leading.getStreamData(qpdf_dl_generalized);
    }
  } catch (const MemoryShortage&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return std::unexpected("the filters before " + name.substr(1) + " cannot be undone (" +
                           e.what() + ")");
  }
  const Bytes data(coded->getBuffer(), coded->getSize());
  if (declared.layout.width == 0 || declared.layout.height == 0)
    return std::unexpected(name.substr(1) + ": its /Width or /Height is missing");
  if (name == "/DCTDecode" || name == "/DCT") return decode_jpeg(data, last_parms, declared, guard);
  if (name == "/CCITTFaxDecode" || name == "/CCF")
    return decode_ccitt(data, last_parms, declared, guard);
  if (name == "/JBIG2Decode") return decode_jbig2(data, last_parms, declared, guard);
  return decode_jpx(data, dict, declared, guard);
}

}  // namespace tavrin::pdf
