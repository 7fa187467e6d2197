// The oscillator shapes, one row each: the shape's name in the code and its display
// text. The carrier and the LFO both choose from this one list. Their order is the
// order of the shape parameters' bands; the count, the names, the bands and the
// loops compiled per shape all follow from the list, and a shape's formula is its
// branch of waveShape (waveshape.h).
#pragma once

#define DRAVELIN_SHAPES(ROW)  \
    ROW(kSine, "SINE    ")    \
    ROW(kTri, "TRI     ")     \
    ROW(kSquare, "SQUARE  ")  \
    ROW(kSawUp, "SAW UP  ")   \
    ROW(kSawDown, "SAW DOWN") \
    ROW(kExpUp, "EXP UP  ")   \
    ROW(kExpDown, "EXP DOWN")

namespace dravelin {

// Shape indices 0, 1, 2 ... in the order of the list.
enum Shape {
#define DRAVELIN_SHAPE_ID(id, name) id,
    DRAVELIN_SHAPES(DRAVELIN_SHAPE_ID)
#undef DRAVELIN_SHAPE_ID
};

// The display texts by shape index.
constexpr const char* kShapeNames[] = {
#define DRAVELIN_SHAPE_NAME(id, name) name,
    DRAVELIN_SHAPES(DRAVELIN_SHAPE_NAME)
#undef DRAVELIN_SHAPE_NAME
};

constexpr int kNumShapes = sizeof kShapeNames / sizeof kShapeNames[0];

// Slot standing for every shape index outside 0 .. kNumShapes - 1: a silent shape (value 0).
constexpr int kSilentShape = kNumShapes;

}  // namespace dravelin
