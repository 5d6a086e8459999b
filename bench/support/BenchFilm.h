// The film the film benchmarks build: noise sources, a library whose
// sounds read them, and a film of evenly spread events of every shape.
#pragma once

#include "library/LibraryManager.h"
#include "model/Document.h"

#include <string>
#include <vector>

// The film's sources and library, made once per process.
struct FilmSources {
    std::vector<std::string> files;
    LibraryManager library;
};
const FilmSources& BenchFilmSources();

// A film of `seconds` (two hours unless given) with `events` events spread
// evenly over it, the shapes in turn: Spot, Bloom, Contour, Fill, Scatter,
// a Clip of one source and a Bed of two.
Document MakeFilm(int events, const std::vector<std::string>& files, float seconds = 7200.0f);
