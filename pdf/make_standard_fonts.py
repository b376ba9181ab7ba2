#!/usr/bin/python3
"""Writes standard_font_tables.cpp: the glyph widths of the standard 14 PDF
fonts and the encodings they are read through.

The widths are Adobe's Core14 AFM metrics as python3-reportlab ships them
(reportlab.pdfbase._fontdata_*); each is checked against the metric-compatible
URW base 35 fonts (fonts-urw-base35), and where the two differ the Adobe value
stands and the difference is printed. The text fonts also get the 86 glyphs
below, which poppler holds and reportlab does not. Run once by hand; the output is
committed, so the build needs neither package:

    pdf/make_standard_fonts.py > pdf/standard_font_tables.cpp
"""

import importlib
import sys

URW = "/usr/share/fonts/type1/urw-base35/"

# PDF name, reportlab module suffix, URW file stem.
FONTS = [
    ("Courier", "courier", "NimbusMonoPS-Regular"),
    ("Courier-Bold", "courierbold", "NimbusMonoPS-Bold"),
    ("Courier-BoldOblique", "courierboldoblique", "NimbusMonoPS-BoldItalic"),
    ("Courier-Oblique", "courieroblique", "NimbusMonoPS-Italic"),
    ("Helvetica", "helvetica", "NimbusSans-Regular"),
    ("Helvetica-Bold", "helveticabold", "NimbusSans-Bold"),
    ("Helvetica-BoldOblique", "helveticaboldoblique", "NimbusSans-BoldItalic"),
    ("Helvetica-Oblique", "helveticaoblique", "NimbusSans-Italic"),
    ("Symbol", "symbol", "StandardSymbolsPS"),
    ("Times-Bold", "timesbold", "NimbusRoman-Bold"),
    ("Times-BoldItalic", "timesbolditalic", "NimbusRoman-BoldItalic"),
    ("Times-Italic", "timesitalic", "NimbusRoman-Italic"),
    ("Times-Roman", "timesroman", "NimbusRoman-Regular"),
    ("ZapfDingbats", "zapfdingbats", "D050000L"),
]

ENCODINGS = [
    ("StandardEncoding", "standard", "StandardEncoding"),
    ("WinAnsiEncoding", "winansi", "WinAnsiEncoding"),
    ("MacRomanEncoding", "macroman", "MacRomanEncoding"),
    ("MacExpertEncoding", "macexpert", "MacExpertEncoding"),
]
BUILTIN = {"Symbol": ("symbol", "SymbolEncoding"),
           "ZapfDingbats": ("zapfdingbats", "ZapfDingbatsEncoding")}

# The 86 glyphs of the Central European and mathematical set that
# reportlab's tables lack and poppler holds (Adobe's Core14 metrics of a later
# issue), with the widths poppler gives them, measured with pdftotext -bbox;
# every Courier face gives each 600, the obliques those of their upright face.
EXTRA_GLYPHS = """
Abreve Amacron Aogonek Cacute Ccaron Dcaron Dcroat Delta Ecaron Edotaccent
Emacron Eogonek Gbreve Gcommaaccent Idotaccent Imacron Iogonek Kcommaaccent
Lacute Lcaron Lcommaaccent Nacute Ncaron Ncommaaccent Ohungarumlaut Omacron
Racute Rcaron Rcommaaccent Sacute Scedilla Scommaaccent Tcaron Tcommaaccent
Uhungarumlaut Umacron Uogonek Uring Zacute Zdotaccent abreve amacron aogonek
cacute ccaron commaaccent dcaron dcroat ecaron edotaccent emacron eogonek
gbreve gcommaaccent greaterequal imacron iogonek kcommaaccent lacute lcaron
lcommaaccent lessequal lozenge nacute ncaron ncommaaccent notequal
ohungarumlaut omacron partialdiff racute radical rcaron rcommaaccent sacute
scedilla scommaaccent summation tcaron tcommaaccent uhungarumlaut umacron
uogonek uring zacute zdotaccent
""".split()
EXTRA_WIDTHS = {
    "Helvetica": """
667 667 667 722 722 722 722 612 667 667 667 667 778 778 278 278 278 667 556 556
556 722 722 722 778 778 722 722 722 667 667 667 611 611 722 722 722 722 611 611
556 556 556 500 500 250 643 556 556 556 556 556 556 556 549 278 222 500 222 299
222 549 471 556 556 556 549 556 556 476 333 453 333 333 500 500 500 600 317 278
556 556 556 556 500 500
""",
    "Helvetica-Bold": """
722 722 722 722 722 722 722 612 667 667 667 667 778 778 278 278 278 722 611 611
611 722 722 722 778 778 722 722 722 667 667 667 611 611 722 722 722 722 611 611
556 556 556 556 556 250 743 611 556 556 556 556 611 611 549 278 278 556 278 400
278 549 494 611 611 611 549 611 611 494 389 549 389 389 556 556 556 600 389 333
611 611 611 611 500 500
""",
    "Times-Roman": """
722 722 722 667 667 722 722 612 611 611 611 611 722 722 333 333 333 722 611 611
611 722 722 722 722 722 667 667 667 556 556 556 611 611 722 722 722 722 611 611
444 444 444 444 444 250 588 500 444 444 444 444 500 500 549 278 278 500 278 344
278 549 471 500 500 500 549 500 500 476 333 453 333 333 389 389 389 600 326 278
500 500 500 500 444 444
""",
    "Times-Bold": """
722 722 722 722 722 722 722 612 667 667 667 667 778 778 389 389 389 778 667 667
667 722 722 722 778 778 722 722 722 556 556 556 667 667 722 722 722 722 667 667
500 500 500 444 444 250 672 556 444 444 444 444 500 500 549 278 278 556 278 394
278 549 494 556 556 556 549 500 500 494 444 549 444 444 389 389 389 600 416 333
556 556 556 556 444 444
""",
    "Times-Italic": """
611 611 611 667 667 722 722 612 611 611 611 611 722 722 333 333 333 667 556 611
556 667 667 667 722 722 611 611 611 500 500 500 556 556 722 722 722 722 556 556
500 500 500 444 444 250 544 500 444 444 444 444 500 500 549 278 278 444 278 300
278 549 471 500 500 500 549 500 500 476 389 453 389 389 389 389 389 600 300 278
500 500 500 500 389 389
""",
    "Times-BoldItalic": """
667 667 667 667 667 722 722 612 667 667 667 667 722 722 389 389 389 667 611 611
611 722 722 722 722 722 667 667 667 556 556 556 611 611 722 722 722 722 611 611
500 500 500 444 444 250 608 500 444 444 444 444 500 500 549 278 278 500 278 382
278 549 494 556 556 556 549 500 500 494 389 549 389 389 389 389 389 600 366 278
556 556 556 556 389 389
""",
}
EXTRA_WIDTHS.update({"Helvetica-Oblique": EXTRA_WIDTHS["Helvetica"],
                     "Helvetica-BoldOblique": EXTRA_WIDTHS["Helvetica-Bold"]})


def afm_widths(stem):
    widths = {}
    with open(URW + stem + ".afm") as f:
        for line in f:
            if not line.startswith("C "):
                continue
            fields = dict(p.strip().split(" ", 1) for p in line.split(";") if p.strip())
            widths[fields["N"]] = int(float(fields["WX"]))
    return widths


def encoding(module, name):
    table = getattr(importlib.import_module("reportlab.pdfbase._fontdata_enc_" + module), name)
    assert len(table) == 256
    return table


def wrapped(head, items):
    """`head {items};` with the items filled into lines of at most 100 columns."""
    lines, line = [head + " {"], "   "
    for item in items:
        if len(line) + len(item) + 2 > 100:
            lines.append(line)
            line = "   "
        line += " " + item + ","
    lines.append(line)
    lines.append("};")
    return "\n".join(lines)


def c_names(names):
    return ['"%s"' % n if n else "{}" for n in names]


def main():
    out = []
    out.append("// Generated by make_standard_fonts.py from Adobe's Core14 metrics; do not edit.")
    out.append('#include "pdf/standard_fonts.hpp"')
    out.append("")
    out.append("namespace tavrin::pdf::standard_tables {")
    out.append("")
    out.append("// clang-format off")
    fonts = []
    for pdf_name, module, stem in FONTS:
        widths = dict(importlib.import_module("reportlab.pdfbase._fontdata_widths_" + module).widths)
        if pdf_name.startswith("Courier"):
            widths.update((g, 600) for g in EXTRA_GLYPHS)
        elif pdf_name in EXTRA_WIDTHS:
            widths.update(zip(EXTRA_GLYPHS, map(int, EXTRA_WIDTHS[pdf_name].split())))
        urw = afm_widths(stem)
        for glyph, w in sorted(widths.items()):
            if glyph in EXTRA_GLYPHS:
                continue
            if glyph not in urw:
                print("%s: %s not in %s" % (pdf_name, glyph, stem), file=sys.stderr)
            elif urw[glyph] != w:
                print("%s: %s is %d, %d in %s" % (pdf_name, glyph, w, urw[glyph], stem),
                      file=sys.stderr)
        fonts.append((pdf_name, sorted(widths.items())))
    # The twelve text fonts share one glyph list.
    text_glyphs = [g for g, _ in fonts[0][1]]
    ident = lambda n: "k" + n.replace("-", "")
    out.append(wrapped("constexpr std::string_view kTextGlyphs[] =", c_names(text_glyphs)))
    width_tables, width_names = {}, {}
    for pdf_name, items in fonts:
        glyphs = [g for g, _ in items]
        if pdf_name in BUILTIN:
            out.append(wrapped("constexpr std::string_view %sGlyphs[] =" % ident(pdf_name),
                               c_names(glyphs)))
        else:
            assert glyphs == text_glyphs, pdf_name
        # Faces that share their widths (the Courier ones, Helvetica's
        # obliques) share one table.
        key = tuple(w for _, w in items)
        if key in width_tables:
            width_names[pdf_name] = width_tables[key]
            continue
        width_tables[key] = width_names[pdf_name] = ident(pdf_name) + "Widths"
        out.append(wrapped("constexpr std::uint16_t %sWidths[] =" % ident(pdf_name),
                           [str(w) for _, w in items]))
    out.append("")
    for pdf_name, module, table in ENCODINGS:
        out.append(wrapped("constexpr std::string_view k%s[256] =" % pdf_name,
                           c_names(encoding(module, table))))
    for pdf_name, (module, table) in BUILTIN.items():
        names = encoding(module, table)
        glyphs = dict(fonts[[f[0] for f in fonts].index(pdf_name)][1])
        assert all(n in glyphs for n in names if n), pdf_name
        out.append(wrapped("constexpr std::string_view %sBuiltin[256] =" % ident(pdf_name),
                           c_names(names)))
    out.append("// clang-format on")
    out.append("")
    out.append("}  // namespace tavrin::pdf::standard_tables")
    out.append("")
    out.append("namespace tavrin::pdf {")
    out.append("")
    out.append("std::span<const StandardFont> standard_fonts() {")
    out.append("  using namespace standard_tables;")
    out.append("  static constexpr StandardFont fonts[] = {")
    for pdf_name, _ in fonts:
        glyphs = ident(pdf_name) + "Glyphs" if pdf_name in BUILTIN else "kTextGlyphs"
        builtin = ident(pdf_name) + "Builtin" if pdf_name in BUILTIN else "kStandardEncoding"
        out.append('      {"%s", %s, %s, %s},' % (pdf_name, glyphs, width_names[pdf_name], builtin))
    out.append("  };")
    out.append("  return fonts;")
    out.append("}")
    out.append("")
    out.append("std::span<const NamedEncoding> named_encodings() {")
    out.append("  using namespace standard_tables;")
    out.append("  static constexpr NamedEncoding encodings[] = {")
    for pdf_name, _, _ in ENCODINGS:
        out.append('      {"%s", k%s},' % (pdf_name, pdf_name))
    out.append("  };")
    out.append("  return encodings;")
    out.append("}")
    out.append("")
    out.append("}  // namespace tavrin::pdf")
    print("\n".join(out))


main()
