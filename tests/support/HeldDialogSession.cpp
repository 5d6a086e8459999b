// A playing session under a held dialog (see HeldDialogSession.h).
#include "support/HeldDialogSession.h"

#include "model/EventCreation.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"

#include <sys/stat.h>

#include <filesystem>

// Writes, in order, a sound file, a saved project that plays it and a shell script named zenity.
// The first write that fails ends the call with false, leaving what was written before it on disk.
bool MakeHeldDialogSession(const std::string& home, double seconds, HeldDialogSession& out) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(home + "/Sounds", ec);
    fs::create_directories(home + "/Reel", ec);
    fs::create_directories(home + "/bin", ec);
    const std::string tone = home + "/Sounds/tone.wav";
    // The file is one second longer than the layer, so playback doesn't run out of source. For
    // seconds = 10 the file lasts 11, the layer 10 and the timeline 15.
    if (!WriteSine(tone, seconds + 1.0, 1, 48000, 330.0))
        return false;
    const float length = static_cast<float>(seconds);
    ProjectFixture project;
    project.doc.totalDuration = length + 5.0f;
    const int32_t e = AddEvent(project.doc, 0.0f, ShapeType::Spot, 0.5f);
    project.doc.events[static_cast<size_t>(e)].duration = length;
    project.doc.events[static_cast<size_t>(e)].locked = true;
    Result r;
    r.eventIdx = e;
    r.name = "tone";
    r.filepath = tone;
    r.startTime = 0.0f;
    r.duration = length;
    r.sourceDuration = length;
    r.procMode = 2;
    project.doc.results.push_back(r);
    project.doc.hasBuild = true;
    out.projectPath = home + "/Reel/Reel.qfproj";
    if (!SaveProject(out.projectPath, project.Context()))
        return false;
    out.bin = home + "/bin";
    out.up = home + "/dialog-up";
    out.release = home + "/dialog-release";
    // The loop polls every 0.05 s, and exit status 1 is zenity's answer for a cancelled dialog.
    // The single quotes let home hold spaces, but not a single quote.
    if (!WriteTextFile(out.bin + "/zenity", "#!/bin/sh\ntouch '" + out.up + "'\nwhile [ ! -e '" + out.release +
                                                "' ]; do sleep 0.05; done\nexit 1\n"))
        return false;
    // A PATH search passes over files without the execute bit.
    return ::chmod((out.bin + "/zenity").c_str(), 0755) == 0;
}
