#!/usr/bin/python3
"""Writes reportlab-statement.pdf, two pages in the standard fonts, which
ReportLab lists without glyph widths (python3-reportlab):

    tests/pdf/data/make-reportlab-statement.py tests/pdf/data/reportlab-statement.pdf
"""
import sys
from reportlab.lib.pagesizes import letter
from reportlab.lib.styles import ParagraphStyle
from reportlab.lib.enums import TA_JUSTIFY
from reportlab.platypus import SimpleDocTemplate, Paragraph, Preformatted, PageBreak, Spacer

body = ParagraphStyle('body', fontName='Times-Roman', fontSize=11, leading=14, alignment=TA_JUSTIFY)
sans = ParagraphStyle('sans', fontName='Helvetica', fontSize=11, leading=14)
bold = ParagraphStyle('bold', fontName='Helvetica-Bold', fontSize=14, leading=18)
mono = ParagraphStyle('mono', fontName='Courier', fontSize=10, leading=12)
story = [
    Paragraph('Quarterly statement for the Harbour Street office', bold),
    Spacer(1, 8),
    Paragraph('The account holder Marguerite Zanzibar opened the file in March. Every payment '
              'since then went through the usual clearing house, and the balance was checked '
              'twice by the auditors before the summer break. Nothing unusual was found, apart '
              'from a transfer of 4,200 to an account the office did not know.', body),
    Spacer(1, 6),
    Paragraph('Reference numbers follow the old scheme: the branch code, a dash and the '
              'client number, here quokka4711 for the main account. The <i>italic</i> and '
              '<b>bold</b> words are set in other faces of the same families.', sans),
    Spacer(1, 6),
    Preformatted('ID      NAME          AMOUNT\n0001    Vexillum      1,250.00\n0002    Harrow          310.40', mono),
    PageBreak(),
    Paragraph('Second page notes', bold),
    Paragraph('Call Ptarmigan before Friday about the renewal; the letter is in the blue folder '
              'on the left shelf.', body),
]
SimpleDocTemplate(sys.argv[1], pagesize=letter, title='Statement', author='Office').build(story)
