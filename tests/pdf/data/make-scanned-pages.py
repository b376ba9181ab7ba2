#!/usr/bin/python3
# Writes the scanned pages of the masking tests, as scanners and OCR programs
# store them, each a letter page (612 x 792) covered by one image that img2pdf
# embeds as it comes:
#   scanned-g4.pdf    a 1-bit page at 100 dpi, CCITT Group 4 (from a G4 TIFF);
#   scanned-cmyk.pdf  a CMYK JPEG at 50 dpi, Adobe's inverted samples, which
#                     img2pdf gives /Decode [1 0 1 0 1 0 1 0];
#   scanned-jpx.pdf   a grey JPEG 2000 page at 50 dpi;
#   scanned-ocr.pdf   an RGB JPEG at 50 dpi with /DecodeParms beside
#                     /DCTDecode, as an OCR program writes it (qpdf will not
#                     undo the filter then), the file then rewritten by qpdf;
#   scanned-g3.pdf    the 1-bit page as Group 3 (one-dimensional, rows after
#                     end-of-line codes), the rows of a G3 TIFF in a file
#                     written here, as fax programs store pages.
# Each shows bars of "text" in rows and, at 72 dpi page space x 100..300,
# y 600..650, a block of stripes that the tests mask.
# Run with Debian's python3-pil and img2pdf: /usr/bin/python3 make-scanned-pages.py
import io
import os
import subprocess

import img2pdf
from PIL import Image, ImageDraw

here = os.path.dirname(os.path.abspath(__file__))


def page(dpi, mode, ink, paper):
    scale = dpi / 72
    image = Image.new(mode, (round(612 * scale), round(792 * scale)), paper)
    draw = ImageDraw.Draw(image)
    # Rows of words: bars 8 pt high every 20 pt, of varying lengths.
    for row in range(30):
        y = 60 + row * 20
        x = 60
        for word in range(8):
            length = 20 + (row * 7 + word * 13) % 40
            draw.rectangle([x * scale, y * scale, (x + length) * scale, (y + 8) * scale], fill=ink)
            x += length + 10
    # The private block: page y 600..650 is image y 792-650 .. 792-600.
    draw.rectangle([100 * scale, 142 * scale, 300 * scale, 192 * scale], fill=paper)
    for x in range(100, 300, 6):
        draw.rectangle([x * scale, 142 * scale, (x + 3) * scale, 192 * scale], fill=ink)
    return image


def write(name, data):
    with open(os.path.join(here, name), "wb") as out:
        # Each on a letter page, whatever resolution the file names.
        letter = img2pdf.get_layout_fun((img2pdf.in_to_pt(8.5), img2pdf.in_to_pt(11)))
        out.write(img2pdf.convert(data, layout_fun=letter))


def save(image, **options):
    buffer = io.BytesIO()
    image.save(buffer, **options)
    return buffer.getvalue()


g4 = page(100, "1", 0, 1)
write("scanned-g4.pdf", save(g4, format="TIFF", compression="group4", dpi=(100, 100)))
cmyk = page(50, "CMYK", (0, 90, 200, 60), (0, 0, 0, 0))
write("scanned-cmyk.pdf", save(cmyk, format="JPEG", quality=90, dpi=(50, 50)))
jpx = page(50, "L", 40, 235)
write("scanned-jpx.pdf", save(jpx, format="JPEG2000", irreversible=False, dpi=(50, 50)))
rgb = page(50, "RGB", (20, 40, 120), (250, 245, 230))
plain = img2pdf.convert(save(rgb, format="JPEG", quality=90, dpi=(50, 50)),
                        layout_fun=img2pdf.get_layout_fun((img2pdf.in_to_pt(8.5),
                                                           img2pdf.in_to_pt(11))))
with_parms = plain.replace(b"/Filter /DCTDecode", b"/Filter /DCTDecode /DecodeParms << /ColorTransform 1 >>", 1)
damaged = os.path.join(here, "scanned-ocr-offsets.pdf")
with open(damaged, "wb") as out:
    out.write(with_parms)
# The offsets moved: qpdf writes the file anew (and says so, exit 3).
subprocess.run(["qpdf", damaged, os.path.join(here, "scanned-ocr.pdf")])
os.remove(damaged)


def raw_pdf(image_dict, data):
    content = b"q 612 0 0 792 0 0 cm /Im0 Do Q"
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               b"/Resources << /XObject << /Im0 5 0 R >> >> >>",
               b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
               image_dict[:-2] + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"]
    out = b"%PDF-1.5\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


tiff = Image.open(io.BytesIO(save(g4, format="TIFF", compression="group3")))
rows = b"".join(tiff.fp.getvalue()[at:at + n]
                for at, n in zip(tiff.tag_v2[273], tiff.tag_v2[279]))
with open(os.path.join(here, "scanned-g3.pdf"), "wb") as out:
    out.write(raw_pdf(b"<< /Type /XObject /Subtype /Image /Width 850 /Height 1100 /ColorSpace "
                      b"/DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms "
                      b"<< /K 0 /Columns 850 /Rows 1100 /EndOfLine true /BlackIs1 true >> >>", rows))
