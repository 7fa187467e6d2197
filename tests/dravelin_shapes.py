"""Dravelin's oscillator shapes as its shape parameters show them, in the order of
their bands over 0..1: the tests' one list of them, checked against the plug-in
(test_dravelin.py)."""

SHAPES = ["SINE    ", "TRI     ", "SQUARE  ", "SAW UP  ", "SAW DOWN", "EXP UP  ", "EXP DOWN"]
