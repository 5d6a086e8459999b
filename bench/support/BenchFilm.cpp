/*
 * Makes the inputs of the film benchmarks: noise files with a library over them, built on first
 * use, and a document whose times, shapes, weights and pinned files follow from the event's index.
 * The files of the first are what a caller passes to the second, so that Clips and Beds pin sounds
 * that exist.
 */
#include "support/BenchFilm.h"

#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "support/BenchNoiseLibrary.h"
#include "support/BenchTempDir.h"

const FilmSources& BenchFilmSources() {
    static BenchTempDir dir{"qf-bench-film"};
    // Never deleted, so the library's destructor does not run at exit. dir comes first because the
    // files are written into it.
    static FilmSources* sources = [] {
        auto* s = new FilmSources;
        s->files = WriteBenchNoiseFiles(dir.path(), 24, 12.0, 40u);
        SetBenchNoiseLibrary(s->library, s->files);
        return s;
    }();
    return *sources;
}

Document MakeFilm(int events, const std::vector<std::string>& files, float seconds) {
    Document doc;
    doc.totalDuration = seconds;
    const ShapeType shapes[] = {ShapeType::Spot,    ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill,
                                ShapeType::Scatter, ShapeType::Clip,  ShapeType::Bed};
    for (int i = 0; i < events; ++i) {
        // Starts at 5 s and stays under seconds - 15: with 7200 s and 100 events, event 50 falls
        // at 5 + 7180 * 50 / 100 = 3595 s.
        const float time = 5.0f + (seconds - 20.0f) * static_cast<float>(i) / static_cast<float>(events);
        const int32_t index = AddEvent(doc, time, shapes[i % 7], 0.15f + 0.7f * static_cast<float>(i % 11) / 10.0f);
        TimelineEvent& e = doc.events[static_cast<size_t>(index)];
        e.hero = i % 29 == 3;
        if (i % 4 == 1) SetFixedText(e.keywords, "door");
        if (e.shape == ShapeType::Clip) {
            e.usePinned = true;
            SetFixedText(e.pinnedFile, files[static_cast<size_t>(i) % files.size()]);
        } else if (e.shape == ShapeType::Bed) {
            // The index wraps, so files must not be empty. With 24 files, event 6 pins files 6 and
            // 11.
            e.pinnedFiles = {files[static_cast<size_t>(i) % files.size()], files[static_cast<size_t>(i + 5) % files.size()]};
        }
    }
    return doc;
}
