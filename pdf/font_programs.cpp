#include "pdf/font_programs.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::pdf {

namespace {

// ---- Type 1 ---------------------------------------------------------------

// PFB segments joined, as poppler joins them: up to the first that is not an
// ASCII or binary segment, or runs past the file.
std::string without_segments(std::string_view file) {
  if (file.empty() || static_cast<unsigned char>(file[0]) != 0x80) return std::string(file);
  std::string out;
  std::size_t pos = 0;
  while (pos < file.size() && static_cast<unsigned char>(file[pos]) == 0x80) {
    if (file.size() - pos < 6) break;
    const int type = static_cast<unsigned char>(file[pos + 1]);
    if (type < 1 || type > 2) break;
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i)
      length = length << 8 | static_cast<unsigned char>(file[pos + 2 + i]);
    pos += 6;
    if (length > file.size() - pos) break;
    out.append(file.substr(pos, length));
    pos += length;
  }
  return out;
}

constexpr std::size_t kNoLine = std::string_view::npos;

// The start of the line after the one at `line`, or kNoLine at the end.
std::size_t next_line(std::string_view file, std::size_t line) {
  while (line < file.size() && file[line] != '\n' && file[line] != '\r') ++line;
  if (line < file.size() && file[line] == '\r') ++line;
  if (line < file.size() && file[line] == '\n') ++line;
  return line >= file.size() ? kNoLine : line;
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// The text of a line as C reads it: up to its first NUL byte.
std::string c_text(std::string_view bytes) {
  const std::size_t nul = bytes.find('\0');
  return std::string(nul == std::string_view::npos ? bytes : bytes.substr(0, nul));
}

// The tokens of a line split at `delimiters`, as strtok gives them: the
// second after the first.
bool second_token_is_def(const std::string& line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  std::size_t end = line.find_first_of(" \t", first);
  if (end == std::string::npos) return false;
  const std::size_t second = line.find_first_not_of(" \t\n\r", end + 1);
  if (second == std::string::npos) return false;
  end = line.find_first_of(" \t\n\r", second);
  return line.compare(second, end == std::string::npos ? std::string::npos : end - second, "def") ==
         0;
}

// One line (or lines joined) of "dup <code> /<name> put" entries; true when
// it stops at the end of the line inside an entry, which the next line goes on.
bool read_dup_entries(const std::string& buf, std::size_t p, ProgramEncoding& encoding) {
  const auto at = [&buf](std::size_t i) { return i < buf.size() ? buf[i] : '\0'; };
  while (true) {
    p += 3;
    while (blank(at(p))) ++p;
    int base;
    if (at(p) == '8' && at(p + 1) == '#') {
      base = 8;
      p += 2;
    } else if (at(p) >= '0' && at(p) <= '9') {
      base = 10;
    } else {
      return at(p) == '\n' || at(p) == '\r';
    }
    int code = 0;
    for (; at(p) >= '0' && at(p) < '0' + base && code < INT_MAX / (base + (at(p) - '0')); ++p)
      code = code * base + (at(p) - '0');
    while (blank(at(p))) ++p;
    if (at(p) == '\n' || at(p) == '\r') return true;
    if (at(p) != '/') return false;
    ++p;
    std::size_t end = p;
    while (end < buf.size() && !blank(buf[end])) ++end;
    if (code >= 0 && code < 256) {
      encoding.names[static_cast<std::size_t>(code)] = buf.substr(p, end - p);
      encoding.named[static_cast<std::size_t>(code)] = true;
    }
    for (p = end; blank(at(p)); ++p) {
    }
    if (buf.compare(std::min(p, buf.size()), 3, "put") != 0) return false;
    for (p += 3; blank(at(p)); ++p) {
    }
    if (buf.compare(std::min(p, buf.size()), 3, "dup") != 0) return false;
  }
}

}  // namespace

ProgramEncoding type1_program_encoding(std::string_view program) {
  const std::string joined = without_segments(program);
  const std::string_view file = joined;
  const auto starts = [&file](std::size_t line, std::string_view text) {
    return file.size() - line >= text.size() && file.compare(line, text.size(), text) == 0;
  };
  ProgramEncoding encoding;
  encoding.kind = ProgramEncoding::Kind::Standard;
  // Poppler looks at the first 100 lines, each of them once.
  std::size_t line = 0;
  for (int i = 1; i <= 100 && line != kNoLine && line < file.size(); ++i) {
    if (starts(line, "/Encoding StandardEncoding def")) return encoding;
    if (!starts(line, "/Encoding 256 array")) {
      line = next_line(file, line);
      continue;
    }
    encoding.kind = ProgramEncoding::Kind::Names;
    encoding.names.resize(256);
    encoding.named.resize(256);
    bool go_on = false;
    std::size_t first = 0, after = 0;
    line = next_line(file, line);
    for (int j = 0; j < 300 && line != kNoLine && (after = next_line(file, line)) != kNoLine;
         ++j, line = after) {
      std::string buf;
      if (go_on) {
        go_on = false;
        if (after - first + 1 > 256) break;
        buf = c_text(file.substr(first, after - first));
        for (char& c : buf)
          if (c == '\n' || c == '\r') c = ' ';
      } else {
        first = line;
        buf = c_text(file.substr(line, std::min<std::size_t>(after - line, 255)));
      }
      std::size_t p = 0;
      while (p < buf.size() && blank(buf[p])) ++p;
      if (buf.compare(p, 3, "dup") == 0)
        go_on = read_dup_entries(buf, p, encoding);
      else if (second_token_is_def(buf))
        break;
    }
    return encoding;
  }
  return encoding;
}

namespace {

// ---- Compact font programs --------------------------------------------------

// Adobe's CFF standard strings (SIDs 0 to 390), one after another, each
// closed by a NUL, and where each starts: a table without pointers.
constexpr char kStandardStringText[] =
    ".notdef\0space\0exclam\0quotedbl\0numbersign\0dollar\0percent\0ampersand\0quoteright\0"
    "parenleft\0parenright\0asterisk\0plus\0comma\0hyphen\0period\0slash\0zero\0one\0two\0three\0"
    "four\0five\0six\0seven\0eight\0nine\0colon\0semicolon\0less\0equal\0greater\0question\0at\0"
    "A\0B\0C\0D\0E\0F\0G\0H\0I\0J\0K\0L\0M\0N\0O\0P\0Q\0R\0S\0T\0U\0V\0W\0X\0Y\0Z\0bracketleft\0"
    "backslash\0bracketright\0asciicircum\0underscore\0quoteleft\0a\0b\0c\0d\0e\0f\0g\0h\0i\0j\0"
    "k\0l\0m\0n\0o\0p\0q\0r\0s\0t\0u\0v\0w\0x\0y\0z\0braceleft\0bar\0braceright\0asciitilde\0"
    "exclamdown\0cent\0sterling\0fraction\0yen\0florin\0section\0currency\0quotesingle\0"
    "quotedblleft\0guillemotleft\0guilsinglleft\0guilsinglright\0fi\0fl\0endash\0dagger\0"
    "daggerdbl\0periodcentered\0paragraph\0bullet\0quotesinglbase\0quotedblbase\0quotedblright\0"
    "guillemotright\0ellipsis\0perthousand\0questiondown\0grave\0acute\0circumflex\0tilde\0"
    "macron\0breve\0dotaccent\0dieresis\0ring\0cedilla\0hungarumlaut\0ogonek\0caron\0emdash\0AE\0"
    "ordfeminine\0Lslash\0Oslash\0OE\0ordmasculine\0ae\0dotlessi\0lslash\0oslash\0oe\0"
    "germandbls\0onesuperior\0logicalnot\0mu\0trademark\0Eth\0onehalf\0plusminus\0Thorn\0"
    "onequarter\0divide\0brokenbar\0degree\0thorn\0threequarters\0twosuperior\0registered\0"
    "minus\0eth\0multiply\0threesuperior\0copyright\0Aacute\0Acircumflex\0Adieresis\0Agrave\0"
    "Aring\0Atilde\0Ccedilla\0Eacute\0Ecircumflex\0Edieresis\0Egrave\0Iacute\0Icircumflex\0"
    "Idieresis\0Igrave\0Ntilde\0Oacute\0Ocircumflex\0Odieresis\0Ograve\0Otilde\0Scaron\0Uacute\0"
    "Ucircumflex\0Udieresis\0Ugrave\0Yacute\0Ydieresis\0Zcaron\0aacute\0acircumflex\0adieresis\0"
    "agrave\0aring\0atilde\0ccedilla\0eacute\0ecircumflex\0edieresis\0egrave\0iacute\0"
    "icircumflex\0idieresis\0igrave\0ntilde\0oacute\0ocircumflex\0odieresis\0ograve\0otilde\0"
    "scaron\0uacute\0ucircumflex\0udieresis\0ugrave\0yacute\0ydieresis\0zcaron\0exclamsmall\0"
    "Hungarumlautsmall\0dollaroldstyle\0dollarsuperior\0ampersandsmall\0Acutesmall\0"
    "parenleftsuperior\0parenrightsuperior\0twodotenleader\0onedotenleader\0zerooldstyle\0"
    "oneoldstyle\0twooldstyle\0threeoldstyle\0fouroldstyle\0fiveoldstyle\0sixoldstyle\0"
    "sevenoldstyle\0eightoldstyle\0nineoldstyle\0commasuperior\0threequartersemdash\0"
    "periodsuperior\0questionsmall\0asuperior\0bsuperior\0centsuperior\0dsuperior\0esuperior\0"
    "isuperior\0lsuperior\0msuperior\0nsuperior\0osuperior\0rsuperior\0ssuperior\0tsuperior\0ff\0"
    "ffi\0ffl\0parenleftinferior\0parenrightinferior\0Circumflexsmall\0hyphensuperior\0"
    "Gravesmall\0Asmall\0Bsmall\0Csmall\0Dsmall\0Esmall\0Fsmall\0Gsmall\0Hsmall\0Ismall\0Jsmall\0"
    "Ksmall\0Lsmall\0Msmall\0Nsmall\0Osmall\0Psmall\0Qsmall\0Rsmall\0Ssmall\0Tsmall\0Usmall\0"
    "Vsmall\0Wsmall\0Xsmall\0Ysmall\0Zsmall\0colonmonetary\0onefitted\0rupiah\0Tildesmall\0"
    "exclamdownsmall\0centoldstyle\0Lslashsmall\0Scaronsmall\0Zcaronsmall\0Dieresissmall\0"
    "Brevesmall\0Caronsmall\0Dotaccentsmall\0Macronsmall\0figuredash\0hypheninferior\0"
    "Ogoneksmall\0Ringsmall\0Cedillasmall\0questiondownsmall\0oneeighth\0threeeighths\0"
    "fiveeighths\0seveneighths\0onethird\0twothirds\0zerosuperior\0foursuperior\0fivesuperior\0"
    "sixsuperior\0sevensuperior\0eightsuperior\0ninesuperior\0zeroinferior\0oneinferior\0"
    "twoinferior\0threeinferior\0fourinferior\0fiveinferior\0sixinferior\0seveninferior\0"
    "eightinferior\0nineinferior\0centinferior\0dollarinferior\0periodinferior\0commainferior\0"
    "Agravesmall\0Aacutesmall\0Acircumflexsmall\0Atildesmall\0Adieresissmall\0Aringsmall\0"
    "AEsmall\0Ccedillasmall\0Egravesmall\0Eacutesmall\0Ecircumflexsmall\0Edieresissmall\0"
    "Igravesmall\0Iacutesmall\0Icircumflexsmall\0Idieresissmall\0Ethsmall\0Ntildesmall\0"
    "Ogravesmall\0Oacutesmall\0Ocircumflexsmall\0Otildesmall\0Odieresissmall\0OEsmall\0"
    "Oslashsmall\0Ugravesmall\0Uacutesmall\0Ucircumflexsmall\0Udieresissmall\0Yacutesmall\0"
    "Thornsmall\0Ydieresissmall\0001.000\0001.001\0001.002\0001.003\0Black\0Bold\0Book\0Light\0"
    "Medium\0Regular\0Roman\0Semibold\0";
constexpr std::uint16_t kStandardStringAt[391] = {
    0,    8,    14,   21,   30,   41,   48,   56,   66,   77,   87,   98,   107,  112,  118,  125,
    132,  138,  143,  147,  151,  157,  162,  167,  171,  177,  183,  188,  194,  204,  209,  215,
    223,  232,  235,  237,  239,  241,  243,  245,  247,  249,  251,  253,  255,  257,  259,  261,
    263,  265,  267,  269,  271,  273,  275,  277,  279,  281,  283,  285,  287,  299,  309,  322,
    334,  345,  355,  357,  359,  361,  363,  365,  367,  369,  371,  373,  375,  377,  379,  381,
    383,  385,  387,  389,  391,  393,  395,  397,  399,  401,  403,  405,  407,  417,  421,  432,
    443,  454,  459,  468,  477,  481,  488,  496,  505,  517,  530,  544,  558,  573,  576,  579,
    586,  593,  603,  618,  628,  635,  650,  663,  677,  692,  701,  713,  726,  732,  738,  749,
    755,  762,  768,  778,  787,  792,  800,  813,  820,  826,  833,  836,  848,  855,  862,  865,
    878,  881,  890,  897,  904,  907,  918,  930,  941,  944,  954,  958,  966,  976,  982,  993,
    1000, 1010, 1017, 1023, 1037, 1049, 1060, 1066, 1070, 1079, 1093, 1103, 1110, 1122, 1132, 1139,
    1145, 1152, 1161, 1168, 1180, 1190, 1197, 1204, 1216, 1226, 1233, 1240, 1247, 1259, 1269, 1276,
    1283, 1290, 1297, 1309, 1319, 1326, 1333, 1343, 1350, 1357, 1369, 1379, 1386, 1392, 1399, 1408,
    1415, 1427, 1437, 1444, 1451, 1463, 1473, 1480, 1487, 1494, 1506, 1516, 1523, 1530, 1537, 1544,
    1556, 1566, 1573, 1580, 1590, 1597, 1609, 1627, 1642, 1657, 1672, 1683, 1701, 1720, 1735, 1750,
    1763, 1775, 1787, 1801, 1814, 1827, 1839, 1853, 1867, 1880, 1894, 1914, 1929, 1943, 1953, 1963,
    1976, 1986, 1996, 2006, 2016, 2026, 2036, 2046, 2056, 2066, 2076, 2079, 2083, 2087, 2105, 2124,
    2140, 2155, 2166, 2173, 2180, 2187, 2194, 2201, 2208, 2215, 2222, 2229, 2236, 2243, 2250, 2257,
    2264, 2271, 2278, 2285, 2292, 2299, 2306, 2313, 2320, 2327, 2334, 2341, 2348, 2362, 2372, 2379,
    2390, 2406, 2419, 2431, 2443, 2455, 2469, 2480, 2491, 2506, 2518, 2529, 2544, 2556, 2566, 2579,
    2597, 2607, 2620, 2632, 2645, 2654, 2664, 2677, 2690, 2703, 2715, 2729, 2743, 2756, 2769, 2781,
    2793, 2807, 2820, 2833, 2845, 2859, 2873, 2886, 2899, 2914, 2929, 2943, 2955, 2967, 2984, 2996,
    3011, 3022, 3030, 3044, 3056, 3068, 3085, 3100, 3112, 3124, 3141, 3156, 3165, 3177, 3189, 3201,
    3218, 3230, 3245, 3253, 3265, 3277, 3289, 3306, 3321, 3333, 3344, 3359, 3367, 3375, 3383, 3391,
    3397, 3402, 3407, 3413, 3420, 3428, 3434,
};

std::string_view standard_string(std::size_t sid) {
  return kStandardStringText + kStandardStringAt[sid];
}

// The predefined Expert encoding: code and SID of each glyph it names.
constexpr std::pair<std::uint8_t, std::uint16_t> kExpertEncoding[] = {
    {32, 1},    {33, 229},  {34, 230},  {36, 231},  {37, 232},  {38, 233},  {39, 234},  {40, 235},
    {41, 236},  {42, 237},  {43, 238},  {44, 13},   {45, 14},   {46, 15},   {47, 99},   {48, 239},
    {49, 240},  {50, 241},  {51, 242},  {52, 243},  {53, 244},  {54, 245},  {55, 246},  {56, 247},
    {57, 248},  {58, 27},   {59, 28},   {60, 249},  {61, 250},  {62, 251},  {63, 252},  {65, 253},
    {66, 254},  {67, 255},  {68, 256},  {69, 257},  {73, 258},  {76, 259},  {77, 260},  {78, 261},
    {79, 262},  {82, 263},  {83, 264},  {84, 265},  {86, 266},  {87, 109},  {88, 110},  {89, 267},
    {90, 268},  {91, 269},  {93, 270},  {94, 271},  {95, 272},  {96, 273},  {97, 274},  {98, 275},
    {99, 276},  {100, 277}, {101, 278}, {102, 279}, {103, 280}, {104, 281}, {105, 282}, {106, 283},
    {107, 284}, {108, 285}, {109, 286}, {110, 287}, {111, 288}, {112, 289}, {113, 290}, {114, 291},
    {115, 292}, {116, 293}, {117, 294}, {118, 295}, {119, 296}, {120, 297}, {121, 298}, {122, 299},
    {123, 300}, {124, 301}, {125, 302}, {126, 303}, {161, 304}, {162, 305}, {163, 306}, {166, 307},
    {167, 308}, {168, 309}, {169, 310}, {170, 311}, {172, 312}, {175, 313}, {178, 314}, {179, 315},
    {182, 316}, {183, 317}, {184, 318}, {188, 158}, {189, 155}, {190, 163}, {191, 319}, {192, 320},
    {193, 321}, {194, 322}, {195, 323}, {196, 324}, {197, 325}, {200, 326}, {201, 150}, {202, 164},
    {203, 169}, {204, 327}, {205, 328}, {206, 329}, {207, 330}, {208, 331}, {209, 332}, {210, 333},
    {211, 334}, {212, 335}, {213, 336}, {214, 337}, {215, 338}, {216, 339}, {217, 340}, {218, 341},
    {219, 342}, {220, 343}, {221, 344}, {222, 345}, {223, 346}, {224, 347}, {225, 348}, {226, 349},
    {227, 350}, {228, 351}, {229, 352}, {230, 353}, {231, 354}, {232, 355}, {233, 356}, {234, 357},
    {235, 358}, {236, 359}, {237, 360}, {238, 361}, {239, 362}, {240, 363}, {241, 364}, {242, 365},
    {243, 366}, {244, 367}, {245, 368}, {246, 369}, {247, 370}, {248, 371}, {249, 372}, {250, 373},
    {251, 374}, {252, 375}, {253, 376}, {254, 377}, {255, 378},
};

// The predefined Expert charset: the SID of each glyph.
constexpr std::uint16_t kExpertCharset[] = {
    0,   1,   229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 13,  14,  15,  99,  239, 240, 241,
    242, 243, 244, 245, 246, 247, 248, 27,  28,  249, 250, 251, 252, 253, 254, 255, 256, 257, 258,
    259, 260, 261, 262, 263, 264, 265, 266, 109, 110, 267, 268, 269, 270, 271, 272, 273, 274, 275,
    276, 277, 278, 279, 280, 281, 282, 283, 284, 285, 286, 287, 288, 289, 290, 291, 292, 293, 294,
    295, 296, 297, 298, 299, 300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310, 311, 312, 313,
    314, 315, 316, 317, 318, 158, 155, 163, 319, 320, 321, 322, 323, 324, 325, 326, 150, 164, 169,
    327, 328, 329, 330, 331, 332, 333, 334, 335, 336, 337, 338, 339, 340, 341, 342, 343, 344, 345,
    346, 347, 348, 349, 350, 351, 352, 353, 354, 355, 356, 357, 358, 359, 360, 361, 362, 363, 364,
    365, 366, 367, 368, 369, 370, 371, 372, 373, 374, 375, 376, 377, 378,
};

// The predefined ExpertSubset charset.
constexpr std::uint16_t kExpertSubsetCharset[] = {
    0,   1,   231, 232, 235, 236, 237, 238, 13,  14,  15,  99,  239, 240, 241, 242, 243, 244,
    245, 246, 247, 248, 27,  28,  249, 250, 251, 253, 254, 255, 256, 257, 258, 259, 260, 261,
    262, 263, 264, 265, 266, 109, 110, 267, 268, 269, 270, 272, 300, 301, 302, 305, 314, 315,
    158, 155, 163, 320, 321, 322, 323, 324, 325, 326, 150, 164, 169, 327, 328, 329, 330, 331,
    332, 333, 334, 335, 336, 337, 338, 339, 340, 341, 342, 343, 344, 345, 346,
};

constexpr std::size_t kStandardStringCount = 391;

// Reads as poppler's reader does: any read outside the file, or an index
// or offset out of place, fails the whole program.
class CffReader {
 public:
  explicit CffReader(std::string_view file) : f_(file) {}
  bool ok = true;

  int u8(long pos) {
    if (pos < 0 || pos >= size()) return fail();
    return static_cast<unsigned char>(f_[static_cast<std::size_t>(pos)]);
  }
  int u16(long pos) {
    if (pos < 0 || pos + 1 >= size()) return fail();
    return u8(pos) << 8 | u8(pos + 1);
  }
  long uvar(long pos, int bytes) {
    if (pos < 0 || pos + bytes > size()) return fail();
    long v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | u8(pos + i);
    return v;
  }

  struct Index {
    long pos = 0, count = 0, off_size = 0, start = 0, end = 0;
  };
  Index index(long pos) {
    Index idx;
    idx.pos = pos;
    idx.count = u16(pos);
    if (idx.count == 0) {
      idx.start = idx.end = pos + 2;
      return idx;
    }
    idx.off_size = u8(pos + 2);
    if (idx.off_size < 1 || idx.off_size > 4) fail();
    idx.start = pos + 3 + (idx.count + 1) * idx.off_size - 1;
    if (idx.start < 0 || idx.start >= size()) fail();
    idx.end = idx.start + uvar(pos + 3 + idx.count * idx.off_size, static_cast<int>(idx.off_size));
    if (idx.end < idx.start || idx.end > size()) fail();
    return idx;
  }
  // Entry i: its start and length.
  std::pair<long, long> entry(const Index& idx, long i) {
    if (i < 0 || i >= idx.count) return {fail(), 0};
    const int n = static_cast<int>(idx.off_size);
    const long p0 = idx.start + uvar(idx.pos + 3 + i * n, n);
    const long p1 = idx.start + uvar(idx.pos + 3 + (i + 1) * n, n);
    if (p0 < idx.start || p0 > idx.end || p1 <= idx.start || p1 > idx.end || p1 < p0) fail();
    return {p0, p1 - p0};
  }

  // A DICT's operators in order, with their operands.
  struct Entry {
    int op = 0;
    std::vector<double> operands;
  };
  std::vector<Entry> dict(long pos, long length) {
    std::vector<Entry> entries;
    std::vector<double> operands;
    const long end = pos + length;
    while (ok && pos < end) {
      const int b0 = u8(pos++);
      if (b0 == 28) {
        int v = u8(pos) << 8 | u8(pos + 1);
        pos += 2;
        if (v & 0x8000) v -= 0x10000;
        operands.push_back(v);
      } else if (b0 == 29) {
        const long v = uvar(pos, 4);
        pos += 4;
        operands.push_back(
            static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v))));
      } else if (b0 == 30) {
        pos = real(pos, operands);
      } else if (b0 >= 32 && b0 <= 246) {
        operands.push_back(b0 - 139);
      } else if (b0 >= 247 && b0 <= 250) {
        operands.push_back(((b0 - 247) << 8) + u8(pos++) + 108);
      } else if (b0 >= 251 && b0 <= 254) {
        operands.push_back(-((b0 - 251) << 8) - u8(pos++) - 108);
      } else {
        const int op = b0 == 12 ? 0x0c00 + u8(pos++) : b0;
        entries.push_back({op, std::move(operands)});
        operands.clear();
      }
    }
    return entries;
  }

  // A string by its SID; fails for one past the program's strings.
  std::string string_of(int sid) {
    if (sid < 0) return {};
    if (static_cast<std::size_t>(sid) < kStandardStringCount)
      return std::string(standard_string(static_cast<std::size_t>(sid)));
    const auto [at, length] = entry(strings, sid - static_cast<long>(kStandardStringCount));
    if (!ok) return {};
    return std::string(f_.substr(static_cast<std::size_t>(at),
                                 static_cast<std::size_t>(std::min<long>(length, 255))));
  }

  Index strings;

 private:
  long size() const { return static_cast<long>(f_.size()); }
  int fail() {
    ok = false;
    return 0;
  }
  // A real number: nibbles up to the one that ends it.
  long real(long pos, std::vector<double>& operands) {
    static constexpr const char* kNibbles[16] = {"0", "1", "2", "3", "4",  "5", "6", "7",
                                                 "8", "9", ".", "e", "e-", "",  "-", ""};
    std::string text;
    while (ok) {
      const int b = u8(pos++);
      for (int nibble : {b >> 4, b & 15}) {
        if (nibble == 15) {
          operands.push_back(std::strtod(text.c_str(), nullptr));
          return pos;
        }
        if (text.size() < 64) text += kNibbles[nibble];
      }
    }
    return pos;
  }

  std::string_view f_;
};

}  // namespace

ProgramEncoding cff_program_encoding(std::string_view program) {
  ProgramEncoding unread;
  // Some producers put a white-space byte in front of the program.
  if (!program.empty() && program[0] != '\x01') program.remove_prefix(1);
  CffReader r(program);
  const CffReader::Index names = r.index(r.u8(2));
  const CffReader::Index top = r.index(names.end);
  r.strings = r.index(top.end);
  const CffReader::Index subrs = r.index(r.strings.end);
  (void)subrs;
  // Its first font's name, which poppler reads.
  (void)r.entry(names, 0);
  if (!r.ok) return unread;
  const auto [top_at, top_length] = r.entry(top, 0);
  if (!r.ok) return unread;
  long charset_offset = 0, encoding_offset = 0, charstrings_offset = 0;
  long private_size = 0, private_offset = 0;
  const std::vector<CffReader::Entry> entries = r.dict(top_at, top_length);
  if (!r.ok || entries.empty()) return unread;
  // A CID-keyed program, or one built on another, has no encoding of its own.
  if (entries.front().op == 0x0c1e || entries.front().op == 0x0c14) return unread;
  for (const CffReader::Entry& e : entries) {
    long* into = e.op == 15   ? &charset_offset
                 : e.op == 16 ? &encoding_offset
                 : e.op == 17 ? &charstrings_offset
                              : nullptr;
    if (into) {
      if (e.operands.empty() || e.operands[0] != static_cast<long>(e.operands[0])) return unread;
      *into = static_cast<long>(e.operands[0]);
    }
    if (e.op == 18) {
      if (e.operands.size() < 2 || e.operands[0] != static_cast<long>(e.operands[0]) ||
          e.operands[1] != static_cast<long>(e.operands[1]))
        return unread;
      private_size = static_cast<long>(e.operands[0]);
      private_offset = static_cast<long>(e.operands[1]);
    }
  }
  if (private_offset > 0 && private_size > 0) (void)r.dict(private_offset, private_size);
  if (!r.ok || charstrings_offset <= 0) return unread;
  const long glyphs = r.index(charstrings_offset).count;
  if (!r.ok || glyphs < 1) return unread;

  // The SID of each glyph.
  std::vector<int> charset;
  if (charset_offset == 0) {
    for (int sid = 0; sid < 229; ++sid) charset.push_back(sid);
  } else if (charset_offset == 1) {
    charset.assign(std::begin(kExpertCharset), std::end(kExpertCharset));
  } else if (charset_offset == 2) {
    charset.assign(std::begin(kExpertSubsetCharset), std::end(kExpertSubsetCharset));
  } else {
    charset.assign(static_cast<std::size_t>(glyphs), 0);
    long pos = charset_offset;
    const int format = r.u8(pos++);
    if (format == 0) {
      for (long i = 1; i < glyphs && r.ok; ++i, pos += 2)
        charset[static_cast<std::size_t>(i)] = r.u16(pos);
    } else if (format == 1 || format == 2) {
      for (long i = 1; i < glyphs && r.ok;) {
        int sid = r.u16(pos);
        pos += 2;
        const int left = format == 1 ? r.u8(pos) : r.u16(pos);
        pos += format == 1 ? 1 : 2;
        if (!r.ok) break;
        for (int j = 0; j <= left && i < glyphs; ++j)
          charset[static_cast<std::size_t>(i++)] = sid++ & 0xFFFF;
      }
    }
    if (!r.ok) return unread;
  }

  ProgramEncoding encoding;
  encoding.kind = ProgramEncoding::Kind::Names;
  encoding.names.resize(256);
  encoding.named.resize(256);
  const auto name = [&encoding](int code, std::string glyph) {
    encoding.names[static_cast<std::size_t>(code)] = std::move(glyph);
    encoding.named[static_cast<std::size_t>(code)] = true;
  };
  const long known = static_cast<long>(charset.size());
  if (encoding_offset == 0) {
    encoding.kind = ProgramEncoding::Kind::Standard;
    return encoding;
  }
  if (encoding_offset == 1) {
    for (const auto& [code, sid] : kExpertEncoding) name(code, std::string(standard_string(sid)));
  } else {
    long pos = encoding_offset;
    const int format = r.u8(pos++);
    if (!r.ok) return unread;
    if ((format & 0x7f) == 0) {
      const long codes = std::min<long>(1 + r.u8(pos++), glyphs);
      if (!r.ok) return unread;
      for (long i = 1; i < codes && i < known; ++i) {
        const int code = r.u8(pos++);
        if (!r.ok) return unread;
        name(code, r.string_of(charset[static_cast<std::size_t>(i)]));
      }
    } else if ((format & 0x7f) == 1) {
      const int ranges = r.u8(pos++);
      if (!r.ok) return unread;
      long glyph = 1;
      for (int i = 0; i < ranges; ++i) {
        int code = r.u8(pos++);
        const int left = r.u8(pos++);
        if (!r.ok) return unread;
        for (int j = 0; j <= left && glyph < glyphs && glyph < known; ++j, ++glyph, ++code)
          if (code < 256) name(code, r.string_of(charset[static_cast<std::size_t>(glyph)]));
      }
    }
    if (format & 0x80) {
      const int supplements = r.u8(pos++);
      if (!r.ok) return unread;
      for (int i = 0; i < supplements; ++i) {
        const int code = r.u8(pos++);
        const int sid = r.u16(pos);
        pos += 2;
        if (!r.ok) return unread;
        name(code, r.string_of(sid));
      }
    }
  }
  if (!r.ok) return unread;
  return encoding;
}

}  // namespace tavrin::pdf
