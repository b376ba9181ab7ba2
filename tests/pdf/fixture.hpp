// Small PDFs built with qpdf for the masking tests, and the checks run on
// the results: text extraction, qpdf's structure check and a scan of every
// decoded stream.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::pdf::test {

namespace fs = std::filesystem;

// A fresh folder under the test temp folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::path(::testing::TempDir()) / "tavrin-pdf-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command with arguments (no shell) and returns its exit status and
// standard output.
struct RunResult {
  int status = -1;
  std::string out;
};

inline RunResult run(std::vector<std::string> args) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) ::dup2(devnull, 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  RunResult result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) result.out.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The text poppler extracts from a PDF file (raw order).
inline std::string extract_text(const fs::path& pdf) {
  return run({"pdftotext", "-raw", pdf.string(), "-"}).out;
}

// Text of the page bytes passed; written to a temp file first.
inline std::string extract_text_of(const std::string& bytes) {
  TempDir dir;
  write_bytes(dir / "x.pdf", bytes);
  return extract_text(dir / "x.pdf");
}

// A word as poppler places it (pdftotext -bbox), in default user space of
// the first page: x to the right, y up.
struct PlacedWord {
  std::string text;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int page = 0;
};

// Every word of the file as poppler places it, page by page.
inline std::vector<PlacedWord> placed_words(const std::string& bytes) {
  TempDir dir;
  write_bytes(dir / "x.pdf", bytes);
  const std::string html = run({"pdftotext", "-bbox", (dir / "x.pdf").string(), "-"}).out;
  std::vector<PlacedWord> words;
  double height = 0;
  int page = -1;
  const auto attribute = [](const std::string& tag, const std::string& name) {
    const std::size_t at = tag.find(name + "=\"");
    return at == std::string::npos ? 0.0 : std::strtod(tag.c_str() + at + name.size() + 2, nullptr);
  };
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    const std::size_t end = html.find('>', at);
    if (end == std::string::npos) break;
    const std::string tag = html.substr(at, end - at + 1);
    if (tag.starts_with("<page ")) {
      height = attribute(tag, "height");
      ++page;
    } else if (tag.starts_with("<word ")) {
      const std::size_t close = html.find("</word>", end);
      PlacedWord w;
      w.text = html.substr(end + 1, close - end - 1);
      w.x0 = attribute(tag, "xMin");
      w.x1 = attribute(tag, "xMax");
      w.y0 = height - attribute(tag, "yMax");
      w.y1 = height - attribute(tag, "yMin");
      w.page = page;
      words.push_back(std::move(w));
    }
  }
  return words;
}

// True when qpdf finds the file sound (warnings count as faults).
inline bool qpdf_check(const std::string& bytes) {
  TempDir dir;
  write_bytes(dir / "x.pdf", bytes);
  RunResult r = run({"qpdf", "--check", (dir / "x.pdf").string()});
  return r.status == 0;
}

// The gray level (0 black, 255 white) of page 1 rendered at 72 dpi, at the
// point (x, y) of default user space; -1 when rendering fails.
inline int gray_at(const std::string& bytes, int x, int y) {
  TempDir dir;
  write_bytes(dir / "x.pdf", bytes);
  RunResult r =
      run({"pdftoppm", "-gray", "-r", "72", "-f", "1", "-l", "1", (dir / "x.pdf").string()});
  // P5 <w> <h> <max> then the samples.
  std::istringstream in(r.out);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  if (magic != "P5" || x < 0 || y < 1 || x >= w || y > h) return -1;
  std::size_t offset = static_cast<std::size_t>(in.tellg()) +
                       static_cast<std::size_t>(h - y) * static_cast<std::size_t>(w) +
                       static_cast<std::size_t>(x);
  return offset < r.out.size() ? static_cast<unsigned char>(r.out[offset]) : -1;
}

// Every object of the file as text, with every stream decoded: what a raw
// scan for leftover text has to search.
inline std::string decoded_dump(const std::string& bytes) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("dump", bytes.data(), bytes.size());
  std::string out;
  for (QPDFObjectHandle object : pdf.getAllObjects()) {
    if (object.isStream()) {
      out += object.getDict().unparseResolved();
      try {
        std::shared_ptr<Buffer> data = object.getStreamData(qpdf_dl_all);
        out.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      } catch (const std::exception&) {
        std::shared_ptr<Buffer> data = object.getRawStreamData();
        out.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      }
    } else {
      out += object.unparseResolved();
    }
    out += '\n';
  }
  out += pdf.getTrailer().unparseResolved();
  return out;
}

// A zlib stream of `n` copies of `c` (n at least 1), made by hand: one block
// of fixed codes, the byte and then copies of the longest match. A gigabyte
// packs into about 6 MB without compressing anything.
inline std::string zlib_run(std::uint64_t n, unsigned char c) {
  std::string out = "\x78\x01";
  std::uint64_t bits = 0;
  int filled = 0;
  // Huffman codes go most significant bit first into a stream filled from
  // the least significant bit.
  auto put = [&](std::uint32_t code, int len, bool huffman) {
    for (int i = 0; i < len; ++i) {
      const int bit = huffman ? (code >> (len - 1 - i)) & 1 : (code >> i) & 1;
      bits |= static_cast<std::uint64_t>(bit) << filled;
      if (++filled == 8) {
        out += static_cast<char>(bits);
        bits = 0;
        filled = 0;
      }
    }
  };
  auto literal = [&](unsigned char byte) {
    if (byte < 144)
      put(0x30 + byte, 8, true);
    else
      put(0x190 + byte - 144, 9, true);
  };
  put(1, 1, false);  // the last block
  put(1, 2, false);  // fixed codes
  literal(c);
  std::uint64_t left = n - 1;
  for (; left >= 258; left -= 258) {
    put(0xC5, 8, true);  // length 258
    put(0, 5, true);     // distance 1
  }
  for (; left > 0; --left) literal(c);
  put(0, 7, true);  // end of block
  if (filled) out += static_cast<char>(bits);
  // Adler-32 of the n bytes.
  constexpr std::uint64_t kMod = 65521;
  const std::uint64_t a = (1 + (n % kMod) * c) % kMod;
  const std::uint64_t pairs =
      n % 2 == 0 ? (n / 2 % kMod) * ((n + 1) % kMod) : (n % kMod) * ((n + 1) / 2 % kMod);
  const std::uint64_t b = (n % kMod + (pairs % kMod) * c) % kMod;
  const std::uint32_t adler = static_cast<std::uint32_t>(b << 16 | a);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(adler >> shift);
  return out;
}

// A PDF file written by hand: object i + 1 is objects[i]; the trailer gets
// `trailer_extra` after /Root 1 0 R and /Size.
inline std::string raw_pdf(const std::vector<std::string>& objects,
                           const std::string& trailer_extra = "") {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Root 1 0 R /Size " + std::to_string(objects.size() + 1) + " " +
         trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// One page of the given content (a stream object), fonts F1 (simple, every
// code 500 wide); `more` objects follow as 6, 7, ...
inline std::vector<std::string> one_page_objects(const std::string& content,
                                                 std::vector<std::string> more = {}) {
  std::string widths = "[";
  for (int c = 32; c <= 126; ++c) widths += "500 ";
  widths += "]";
  std::vector<std::string> objects{
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
      "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 "
      "/Widths " +
          widths + " >>"};
  for (std::string& o : more) objects.push_back(std::move(o));
  return objects;
}

// A TrueType program of the tables that give advances: glyph 0 and one glyph
// per printable ASCII character, mapped by a (3,1) character map of format
// 4, or 12, or 13 (which maps them all to glyph 1); `advance` gives each
// character's advance in units of an em of `units`.
template <typename Advance>
std::string truetype_program(Advance advance, unsigned units = 2048, unsigned cmap_format = 4) {
  auto u16 = [](std::string& out, unsigned v) {
    out += static_cast<char>(v >> 8 & 0xFF);
    out += static_cast<char>(v & 0xFF);
  };
  auto u32 = [&u16](std::string& out, unsigned v) {
    u16(out, v >> 16);
    u16(out, v & 0xFFFF);
  };
  const unsigned glyphs = 1 + 95;
  std::string head(54, '\0');
  head[18] = static_cast<char>(units >> 8);
  head[19] = static_cast<char>(units & 0xFF);
  std::string hhea(36, '\0');
  hhea[34] = static_cast<char>(glyphs >> 8);
  hhea[35] = static_cast<char>(glyphs & 0xFF);
  std::string hmtx;
  u16(hmtx, 1024);
  u16(hmtx, 0);
  for (unsigned c = 0x20; c < 0x7F; ++c) {
    u16(hmtx, advance(static_cast<char>(c)));
    u16(hmtx, 0);
  }
  std::string maxp;
  u32(maxp, 0x00005000);
  u16(maxp, glyphs);
  std::string sub;
  if (cmap_format == 12 || cmap_format == 13) {
    // One group: 0x20..0x7E to glyphs 1.. (or all to glyph 1).
    u16(sub, cmap_format);
    u16(sub, 0);
    u32(sub, 28);
    u32(sub, 0);
    u32(sub, 1);
    u32(sub, 0x20);
    u32(sub, 0x7E);
    u32(sub, 1);
  } else {
    // Format 4: 0x20..0x7E to glyphs 1.., and the closing segment.
    u16(sub, 4);
    u16(sub, 32);
    u16(sub, 0);
    u16(sub, 4);  // two segments
    u16(sub, 4);
    u16(sub, 1);
    u16(sub, 0);
    u16(sub, 0x7E);
    u16(sub, 0xFFFF);
    u16(sub, 0);
    u16(sub, 0x20);
    u16(sub, 0xFFFF);
    u16(sub, (0x10000 - 0x1F) & 0xFFFF);
    u16(sub, 1);
    u16(sub, 0);
    u16(sub, 0);
  }
  std::string cmap;
  u16(cmap, 0);
  u16(cmap, 1);
  u16(cmap, 3);
  u16(cmap, 1);
  u32(cmap, 12);
  cmap += sub;
  const std::pair<const char*, std::string*> tables[] = {
      {"cmap", &cmap}, {"head", &head}, {"hhea", &hhea}, {"hmtx", &hmtx}, {"maxp", &maxp}};
  std::string out;
  u32(out, 0x00010000);
  u16(out, 5);
  u16(out, 64);
  u16(out, 2);
  u16(out, 16);
  std::size_t offset = 12 + 16 * 5;
  std::string body;
  for (auto& [tag, data] : tables) {
    while (data->size() % 4) *data += '\0';
    out += tag;
    u32(out, 0);
    u32(out, static_cast<unsigned>(offset + body.size()));
    u32(out, static_cast<unsigned>(data->size()));
    body += *data;
  }
  return out + body;
}

// A compact font program (CFF) of one font: glyph 0 and one glyph for each
// SID of `sids` (a standard string, or one of `strings` from 391 on), with
// its charset in `charset_format` (0, 1 or 2), or the predefined one that
// `predefined_charset` names, and the encoding `encoding` (its bytes from
// the format on), or the predefined one of `predefined_encoding` where that
// is empty. `leading` goes in front of it all, as some producers write one
// white-space byte there.
struct CffFont {
  std::vector<int> sids;
  std::vector<std::string> strings;
  int charset_format = 0;
  int predefined_charset = -1;
  std::string encoding;
  int predefined_encoding = 0;
  std::string leading;
};

inline std::string cff_program(const CffFont& f) {
  auto u16 = [](std::string& out, unsigned v) {
    out += static_cast<char>(v >> 8 & 0xFF);
    out += static_cast<char>(v & 0xFF);
  };
  // An INDEX with 4-byte offsets.
  auto index = [&u16](const std::vector<std::string>& items) {
    std::string out;
    u16(out, static_cast<unsigned>(items.size()));
    if (items.empty()) return out;
    out += '\4';
    std::uint32_t offset = 1;
    auto put_offset = [&out](std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xFF);
    };
    put_offset(offset);
    for (const std::string& item : items)
      put_offset(offset += static_cast<std::uint32_t>(item.size()));
    for (const std::string& item : items) out += item;
    return out;
  };
  auto int32 = [](std::uint32_t v) {
    std::string out = "\x1d";
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xFF);
    return out;
  };
  std::string charset;
  charset += static_cast<char>(f.charset_format);
  for (std::size_t i = 0; i < f.sids.size();) {
    if (f.charset_format == 0) {
      u16(charset, static_cast<unsigned>(f.sids[i++]));
      continue;
    }
    std::size_t run = 1;
    while (i + run < f.sids.size() && f.sids[i + run] == f.sids[i] + static_cast<int>(run)) ++run;
    u16(charset, static_cast<unsigned>(f.sids[i]));
    if (f.charset_format == 1)
      charset += static_cast<char>(run - 1);
    else
      u16(charset, static_cast<unsigned>(run - 1));
    i += run;
  }
  std::vector<std::string> glyphs(f.sids.size() + 1, "\x0e");  // endchar
  const std::string header = "\x01\x00\x04\x04";
  const std::string names = index({"TestFont"});
  const std::string strings = index(f.strings);
  const std::string subrs = index({});
  // The top DICT's size does not depend on the offsets it holds: 25 bytes.
  const std::size_t top_size = index({std::string(25, ' ')}).size();
  const std::size_t body = header.size() + names.size() + top_size + strings.size() + subrs.size();
  const std::size_t charset_at = body, encoding_at = charset_at + charset.size();
  const std::size_t glyphs_at = encoding_at + f.encoding.size();
  std::string top;
  top += int32(f.predefined_charset >= 0 ? static_cast<std::uint32_t>(f.predefined_charset)
                                         : static_cast<std::uint32_t>(charset_at));
  top += '\x0f';
  top += int32(f.encoding.empty() ? static_cast<std::uint32_t>(f.predefined_encoding)
                                  : static_cast<std::uint32_t>(encoding_at));
  top += '\x10';
  top += int32(static_cast<std::uint32_t>(glyphs_at));
  top += '\x11';
  top += '\x8b';  // Private: 0 bytes at 0
  top += int32(0);
  top += '\x12';
  std::string out = f.leading + header + names + index({top}) + strings + subrs;
  if (out.size() - f.leading.size() != body) return "top DICT size mismatch";
  return out + charset + f.encoding + index(glyphs);
}

// A document under construction.
class Builder {
 public:
  Builder() {
    pdf.emptyPDF();
    pdf.setSuppressWarnings(true);
  }

  QPDF pdf;

  // A direct object from PDF syntax; "n 0 R" names objects made earlier.
  QPDFObjectHandle parse(const std::string& text) { return QPDFObjectHandle::parse(&pdf, text); }
  QPDFObjectHandle indirect(const std::string& text) { return pdf.makeIndirectObject(parse(text)); }
  // A stream stored as given (the writer may compress it, see bytes()).
  QPDFObjectHandle stream(const std::string& data, const std::string& dict = "<<>>") {
    QPDFObjectHandle s = pdf.newStream(data);
    QPDFObjectHandle d = parse(dict);
    for (auto& [key, value] : d.ditems()) s.getDict().replaceKey(key, value);
    return s;
  }

  // A simple font whose codes 32..126 are all 500 wide.
  QPDFObjectHandle simple_font(const std::string& base = "/Helvetica") {
    std::string widths = "[";
    for (int c = 32; c <= 126; ++c) widths += "500 ";
    widths += "]";
    return indirect("<< /Type /Font /Subtype /Type1 /BaseFont " + base +
                    " /Encoding /WinAnsiEncoding /FirstChar 32 /LastChar 126 /Widths " + widths +
                    " >>");
  }

  // A two-byte font (Identity-H) whose codes are Unicode values, 500 wide.
  QPDFObjectHandle type0_font(const std::string& encoding = "/Identity-H") {
    QPDFObjectHandle to_unicode = stream(
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
        "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
        "1 beginbfrange <0020> <007E> <0020> endbfrange\n"
        "endcmap CMapName currentdict /CMap defineresource pop end end\n");
    QPDFObjectHandle descendant = indirect(
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Arial /CIDSystemInfo << /Registry "
        "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor << /Type "
        "/FontDescriptor /FontName /Arial /Flags 32 /FontBBox [0 -200 1000 900] /ItalicAngle 0 "
        "/Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 >> /DW 500 >>");
    QPDFObjectHandle font = indirect("<< /Type /Font /Subtype /Type0 /BaseFont /Arial >>");
    font.replaceKey("/Encoding", QPDFObjectHandle::newName(encoding));
    font.replaceKey("/DescendantFonts", QPDFObjectHandle::newArray({descendant}));
    font.replaceKey("/ToUnicode", to_unicode);
    return font;
  }

  // A Type3 font of the capital letters: each glyph a filled box, 500 wide.
  QPDFObjectHandle type3_font() {
    QPDFObjectHandle procs = QPDFObjectHandle::newDictionary();
    std::string differences = "[65";
    for (char c = 'A'; c <= 'Z'; ++c) {
      std::string name(1, c);
      procs.replaceKey("/" + name, stream("500 0 0 0 450 700 d1 0 0 450 700 re f"));
      differences += " /" + name;
    }
    differences += "]";
    std::string widths = "[";
    for (char c = 'A'; c <= 'Z'; ++c) widths += "500 ";
    widths += "]";
    QPDFObjectHandle font = indirect(
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 450 700] /FontMatrix [0.001 0 0 0.001 0 "
        "0] /FirstChar 65 /LastChar 90 /Widths " +
        widths + " /Encoding << /Type /Encoding /Differences " + differences + " >> >>");
    font.replaceKey("/CharProcs", procs);
    font.replaceKey("/Resources", parse("<< >>"));
    return font;
  }

  // Adds a page; `contents` may be one stream or an array of them.
  QPDFObjectHandle page(QPDFObjectHandle contents, QPDFObjectHandle resources,
                        const std::string& media_box = "[0 0 612 792]") {
    QPDFObjectHandle p = indirect("<< /Type /Page >>");
    if (!media_box.empty()) p.replaceKey("/MediaBox", parse(media_box));
    if (!contents.isNull()) p.replaceKey("/Contents", contents);
    p.replaceKey("/Resources", resources);
    QPDFPageDocumentHelper(pdf).addPage(p, false);
    return p;
  }

  // Resources holding fonts by name.
  QPDFObjectHandle fonts(std::vector<std::pair<std::string, QPDFObjectHandle>> list) {
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    for (auto& [name, font] : list) dict.replaceKey("/" + name, font);
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", dict);
    return resources;
  }

  // The file as bytes; streams left as they are unless `compress`.
  std::string bytes(bool compress = false) {
    QPDFWriter w(pdf);
    w.setOutputMemory();
    w.setStaticID(true);
    w.setCompressStreams(compress);
    w.setDecodeLevel(qpdf_dl_none);
    w.write();
    std::shared_ptr<Buffer> b = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
  }

  // The file encrypted with AES-256 and the given user password.
  std::string encrypted_bytes(const std::string& user_password) {
    QPDFWriter w(pdf);
    w.setOutputMemory();
    w.setStaticID(true);
    w.setR6EncryptionParameters(user_password.c_str(), "owner", true, true, true, true, true, true,
                                qpdf_r3p_full, true);
    w.write();
    std::shared_ptr<Buffer> b = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
  }
};

}  // namespace tavrin::pdf::test
