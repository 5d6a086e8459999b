// Start-up and shutdown (see AppMain.h).
//
// What start-up installs, in call order (RunApp):
//   ParseOptions            --null-audio, test options, the project to open
//   ClaimInstanceOrForward  the single-instance lock and socket; a second
//                           start with a project hands it over and exits
//   CreateMainWindow        GLFW window, OpenGL 3.3 context (hidden until the
//                           first frame is drawn)
//   ImGui::CreateContext
//   InstallHooks            the shell's window services:
//     gUIState              closeWindow, revealInExplorer, openExternal;
//                           customTitleBar (the menu and caption buttons)
//     gMainFrame            openFileDialog, saveFileDialog, browseForFolder
//                           (zenity; run on a worker by ui/FileDialogRequests,
//                           errors to the status line)
//     InstallBuildHooks     the Bed layer rebuild for documents/ and library/
//     InstallTimelineHooks  gTimelineHooks: the event menu the timeline opens
//   LoadFonts, SetupStyle, ImGui back-ends, drop callback
//   InstallVideoTextureHooks  gVideoTextureHooks: create, upload, destroy
//   logos
//   StartAudioEngine (session/Transport)
//     InstallEngineHooks    gEngineHooks: event curves, bus targets and mix,
//                           loudness switch, cache after a repack
//     InstallAudioBackends  PulseAudio, RtAudio (JACK, ALSA) or the null device
//     SetEngineSampleRate, InitMixerReverb, InitAudio (the two render calls)
//     InstallRecipePreviewBaker
//     gAudioDiag.statusFormatter
//     InstallSessionHooks   gRenderJob.cancel; gLedgerHooks: master and bus
//                           gains, reverb, video start
//   ReportHookSlots         names any slot above still empty
//   RunFrameLoop            first frame (DrawUI): libraries, preferences and
//                           presets (LoadAndApplyPrefs), fonts and theme,
//                           engine rate; then the command-line project;
//                           every frame ServeCommands (keys and menu) and
//                           ServeInstanceRequests (forwarded projects);
//                           the update check once a day (presets/UpdateCheck);
//                           once a frame is shown, FFmpeg's load on a worker
//                           (StartVideoLibraryLoad)
//
// Everything else a user's command needs (new, open, save, autosave,
// placing, transport, the render job, worker shutdown) is called directly
// in session/, not through a slot.
//
// A SIGTERM or SIGINT ends the frame loop too (platform/EndSignals); then
// the unsaved work goes to a recovery copy before the shutdown below. A
// display that goes away runs the same end, up to the audio back-end, from
// inside the X call that found it gone, and the process leaves there
// (app/DisplayLoss): nothing of the display is left to tear down.
//
// The end first tells later starts that this instance is ending (they wait
// for it and run in its place), writes the recovery copy and releases the
// project's lock (from then on a second signal ends at once), and only then
// stops a running export, waiting for it at most kExportStopPatience: its
// staged files and folder lock go with it, and the next start says it was
// stopped. An export that does not stop by then is abandoned: its staged
// files are removed here and the process leaves at the end of
// EndWithoutDisplay, never joining it.
//
// Shutdown: appReady off; the crash lock removed; the update check cancelled
// and joined; preferences saved; every worker stopped and joined (before the
// audio back-end closes, so no job is cut mid-write and no joinable thread is
// left to a global destructor), waiting at most kWorkerStopPatience: a worker
// held in a volume that stopped answering is left behind and the process
// leaves at once; audio back-end; video; back-ends and context; window; GLFW.
#include "app/AppMain.h"

#include "app/BuildInfo.h"
#include "app/DisplayLoss.h"
#include "app/FrameLoop.h"
#include "app/GlCapture.h"
#include "app/StartupCheck.h"
#include "app/MainWindow.h"
#include "app/ScriptedRun.h"
#include "app/SingleInstance.h"
#include "app/ShellOpen.h"
#include "session/VideoRequests.h"
#include "builder/ClipBedLayers.h"
#include "library/BrightnessQueue.h"
#include "library/LibraryLoading.h"
#include "library/LibraryManager.h"
#include "model/BusyTask.h"
#include "model/JobHold.h"
#include "model/ThreadJoin.h"
#include "presets/UpdateCheck.h"
#include "model/UIState.h"
#include "documents/ProjectBackups.h"
#include "platform/EndSignals.h"
#include "platform/FileDialogs.h"
#include "presets/Preferences.h"
#include "presets/RecipePreviews.h"
#include "session/ExportCommands.h"
#include "session/ExportLeftovers.h"
#include "session/ProjectCommands.h"
#include "session/Transport.h"
#include "session/WorkerShutdown.h"
#include "ui/FileDialogRequests.h"
#include "ui/MainFrame.h"
#include "ui/Pictures.h"
#include "ui/VideoTexture.h"
#include "ui/panels/PanelHooks.h"
#include "video/VideoPlayer.h"
#include "ui/Fonts.h"
#include "ui/Style.h"
#include "ui/WidgetSpots.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Options for the window tests: the null device in place of a sound card,
// and a scripted run (ScriptedRun.h).
bool gForceNullAudio = false;

// A project on the command line: not an option, ending in ".qfproj" in any
// case (a file manager may hand over "SCENE.QFPROJ").
bool IsProjectArgument(const std::string& arg) {
    if (arg.size() <= 7 || arg[0] == '-')
        return false;
    std::string ext = arg.substr(arg.size() - 7);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".qfproj";
}

constexpr const char* kUsage =
    "Usage: quillfen [project.qfproj] [--null-audio] [--version]\n"
    "Opens the project when one is named; with another Quillfen running, hands it the project instead.\n"
    "--null-audio (or QF_NULL_AUDIO=1) plays on the null device, as without a sound card.\n"
    "--version prints the version and the build's configuration.\n"
    "Options for the window tests: [--capture-frame out.png [--capture-after frames]]\n"
    "                [--inject-drop path]... [--build-when-ready]\n"
    "                [--play-when-built] [--play-when-ready] [--autosave-when-dirty]\n"
    "                [--close-and-save] [--open-tab 0..6] [--import-trace-when-ready]\n"
    "                [--import-markers session.txt] [--import-trace-file t.qftrace]\n"
    "                [--report-timeline out.txt]\n"
    "                [--delivery-preview-when-fitted]\n"
    "                [--export-when-built folder [--export-kinds aaf,mix,stems,tracks,clips,reverb]\n"
    "                 [--inject-drop-while-exporting path]... [--capture-while-exporting out.png]]\n"
    "                [--script-timeout seconds]\n"
    "                [--window-size WxH]\n";

// --help, -h or --version was given: the answer is printed and the program
// ends well.
bool gHelpShown = false;
// "--window-size WxH": the size handed to the window once it is up, as a
// window manager that ignores the size limits would; 0 when not asked.
int gAskedWidth = 0, gAskedHeight = 0;

bool ParseOptions(int argc, char** argv, UIState& ui) {
    const char* nullAudio = std::getenv("QF_NULL_AUDIO");
    gForceNullAudio = nullAudio && *nullAudio && std::strcmp(nullAudio, "0") != 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--null-audio") {
            gForceNullAudio = true;
        } else if (arg == "--inject-drop" && i + 1 < argc) {
            gScriptedRun.dropPaths.emplace_back(argv[++i]);
        } else if (arg == "--build-when-ready") {
            gScriptedRun.buildWhenReady = true;
        } else if (arg == "--play-when-built") {
            gScriptedRun.playWhenBuilt = true;
        } else if (arg == "--play-when-ready") {
            gScriptedRun.playWhenReady = true;
        } else if (arg == "--autosave-when-dirty") {
            gScriptedRun.autosaveWhenDirty = true;
        } else if (arg == "--close-and-save") {
            gScriptedRun.closeAndSave = true;
        } else if (arg == "--open-tab" && i + 1 < argc) {
            gScriptedRun.openTab = std::atoi(argv[++i]);
        } else if (arg == "--import-trace-when-ready") {
            gScriptedRun.importTraceWhenReady = true;
        } else if (arg == "--delivery-preview-when-fitted") {
            gScriptedRun.deliveryPreviewWhenFitted = true;
        } else if (arg == "--import-markers" && i + 1 < argc) {
            gScriptedRun.markersPath = argv[++i];
        } else if (arg == "--import-trace-file" && i + 1 < argc) {
            gScriptedRun.traceFilePath = argv[++i];
        } else if (arg == "--export-when-built" && i + 1 < argc) {
            // Counted from the folder the program starts in, and kept
            // absolute: the delivery's locators name its files by this path.
            std::error_code ec;
            const std::filesystem::path folder = std::filesystem::absolute(argv[++i], ec);
            gScriptedRun.exportFolder = ec ? std::string(argv[i]) : folder.lexically_normal().string();
            while (gScriptedRun.exportFolder.size() > 1 && gScriptedRun.exportFolder.back() == '/')
                gScriptedRun.exportFolder.pop_back();
        } else if (arg == "--inject-drop-while-exporting" && i + 1 < argc) {
            gScriptedRun.exportDropPaths.emplace_back(argv[++i]);
        } else if (arg == "--capture-while-exporting" && i + 1 < argc) {
            gScriptedRun.exportDropCapturePath = argv[++i];
        } else if (arg == "--script-timeout" && i + 1 < argc) {
            gScriptedRun.timeoutSeconds = std::max(1.0, std::atof(argv[++i]));
        } else if (arg == "--export-kinds" && i + 1 < argc) {
            gScriptedRun.exportKinds = argv[++i];
        } else if (arg == "--report-timeline" && i + 1 < argc) {
            gScriptedRun.timelineReportPath = argv[++i];
            EnableWidgetSpots(true);
        } else if (arg == "--window-size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &gAskedWidth, &gAskedHeight) != 2 || gAskedWidth < 1 ||
                gAskedHeight < 1) {
                std::fprintf(stderr, "Quillfen: \"--window-size\" takes WIDTHxHEIGHT.\n%s", kUsage);
                return false;
            }
        } else if (arg == "--capture-frame" && i + 1 < argc) {
            gFrameCapture.path = argv[++i];
        } else if (arg == "--capture-after" && i + 1 < argc) {
            gFrameCapture.afterFrames = std::atoi(argv[++i]);
            // The window is mapped after its first frame; a capture is
            // taken from a mapped window.
            if (gFrameCapture.afterFrames < 2)
                gFrameCapture.afterFrames = 2;
        } else if (IsProjectArgument(arg)) {
            // Paths stay data: the first project is opened, later ones named.
            if (ui.shell.pendingProjectPath.empty())
                ui.shell.pendingProjectPath = arg;
            else
                std::fprintf(stderr, "Quillfen opens one project; \"%s\" is not opened.\n", arg.c_str());
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            gHelpShown = true;
            return false;
        } else if (arg == "--version") {
            std::printf("%s\n", VersionLine().c_str());
            gHelpShown = true;
            return false;
        } else {
            std::fprintf(stderr, "Quillfen: unknown option \"%s\".\n%s", arg.c_str(), kUsage);
            return false;
        }
    }
    return true;
}

void InstallHooks(UIState& ui) {
    ui.shell.closeWindow = [] { CloseMainWindow(); };
    ui.shell.revealInExplorer = [](const std::string& path) { RevealInFileBrowser(path); };
    ui.shell.openExternal = [](const std::string& target) { OpenExternal(target); };
    ui.shell.exeDir = GetExeDirUtf8();
    ui.shell.programFolder = ui.shell.exeDir;
    ui.shell.customTitleBar = true;
    // File dialogs: zenity with an argument vector, run on a worker
    // (ui/FileDialogRequests.h), which says a missing zenity on the status
    // line.
    gMainFrame.openFileDialog = [](const std::string& title, const std::string& extensions) {
        return OpenFileDialog(title, extensions);
    };
    gMainFrame.saveFileDialog = [](const std::string& title, const std::string& extension) {
        return SaveFileDialog(title, extension);
    };
    gMainFrame.browseForFolder = [] { return BrowseForFolder(); };
    gMainFrame.browseSaveFile = [](const std::string& proposedPath) { return BrowseSaveFile(proposedPath); };
    // A project whose video moved asks for it like any other dialog: the
    // window keeps drawing and the answer is applied on a later frame.
    gAskForMovedVideo = [](const std::string& missingPath, MovedVideoAnswer then) {
        return AskForVideo(std::move(then), missingPath);
    };
    InstallBuildHooks();
    InstallTimelineHooks();
}

void LoadLogo(const std::string& path, uintptr_t& texture, int32_t& width, int32_t& height) {
    texture = 0;
    width = height = 0;
    PicturePixels picture;
    if (!LoadPicturePixels(path, picture))
        return;
    texture = CreateTextureFromPixels(picture.rgba.data(), picture.width, picture.height);
    if (texture) {
        width = picture.width;
        height = picture.height;
    }
}

// The part of the end that needs no display, in order: the frames stop;
// when something other than the window's own close ends the run (`cause`:
// a signal, a lost display), the unsaved work goes to a recovery copy; the
// lock and the instance are released, the preferences saved, every worker
// stopped and joined (or, past kWorkerStopPatience, left behind with the
// process leaving here), the audio back-end closed. Runs once, whichever end
// comes first; returns the exit code the end gives the process (a lost
// display's: 1). The display, the GL context and the window are the
// caller's to tear down, when they are still there.
// An export that would not stop in time is left running: the process must
// then end without its global destructors, which the job still reads.
bool gExportAbandoned = false;

int EndWithoutDisplay(const char* cause) {
    static bool ended = false;
    static int code = 0;
    if (ended)
        return code;
    ended = true;
    UIState& ui = gUIState;
    gMainWindow.appReady = false;
    MarkInstanceEnding(); // a start from now on waits for this one to go
    if (cause)
        std::printf("[Exit] %s: ending in order\n", cause);
    WaitWhileTestHolds(kHoldEndVariable);
    // The unsaved work first, whatever job runs: a kill that follows the
    // request to end (a session manager's, a service stop's) loses nothing,
    // and the next start offers the copy. Then the lock, and from there a
    // second signal may end the process at once.
    if (cause) {
        if (KeepRecoveryCopy(ui)) std::printf("[Exit] Unsaved work kept in the recovery copy\n");
    }
    ReleaseProjectLock(ui); // only while the lock is still ours
    std::fflush(stdout);
    AllowEndAtOnce();
    // A running export is stopped next, whatever it was doing; its staged
    // files go with it and the next start says it was stopped.
    gExportAbandoned = !StopExportJob(ui, std::chrono::steady_clock::now() + kExportStopPatience);
    ReleaseInstance();      // a later start becomes the instance
    AbandonFileDialog();    // a dialog still up is closed; its answer dropped
    StopUpdateCheck();      // a hanging server is cancelled; nothing arrives after this
    if (!ServeUpdateCheck(ui)) // an answer that came in the last frame is kept
        SavePrefs();
    const int endSignal = EndSignalReceived();
    code = endSignal ? 128 + endSignal : cause ? 1 : 0;
    // The start-up clean-up of killed exports may be blocked in a volume
    // that stopped answering: the end never waits for it.
    const bool cleanupLeft = !StopKilledExportCleanup();
    if (cleanupLeft) {
        std::printf("[Exit] the clean-up of an interrupted export did not finish; it is left behind\n");
        LeaveKilledExportCleanup();
    }
    // Any other worker (a library scan, the index load, a file read) may be
    // held in such a volume too: each is waited for a moment, then left.
    const bool workersLeft = !StopWorkersForEnd(ui, std::chrono::steady_clock::now() + kWorkerStopPatience);
    if (workersLeft)
        std::printf("[Exit] a worker did not stop in time; it is left behind\n");
    if (gExportAbandoned || cleanupLeft || workersLeft) {
        // The job still reads the engine: nothing of it is torn down; what
        // it staged goes (or, past its commit point, the delivery is left to
        // complete), and the process leaves here, as it does when a worker
        // is left behind.
        if (!RunForAtMost(AbandonExportJob, std::chrono::steady_clock::now() + kAbandonPatience))
            std::printf("[Exit] the export's staged files could not be removed in time; the next start removes them\n");
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }
    StopAudioEngine(); // after the workers: no render job is left writing blocks
    return code;
}

} // namespace

int RunApp(int argc, char** argv) {
    // The log lines reach a pipe (a launcher, a test) in order and whole,
    // even when the program is killed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    UIState& ui = gUIState;
    if (!ParseOptions(argc, argv, ui))
        return gHelpShown ? 0 : 1;
    switch (ClaimInstanceOrForward(ui.shell.pendingProjectPath)) {
    case StartupHandover::Forwarded: return 0;
    case StartupHandover::Refused: return 1;
    case StartupHandover::Run: break;
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) {
        std::fprintf(stderr, "Quillfen needs a graphical display, but DISPLAY is not set.\n");
        return 1;
    }
    if (!glfwInit()) {
        std::fprintf(stderr, "Quillfen could not connect to the display \"%s\".\n", display ? display : "");
        return 1;
    }
    InstallDisplayLossHandler([] { return EndWithoutDisplay("Display lost"); });
    if (!CreateMainWindow()) {
        glfwTerminate();
        return 1;
    }

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.IniFilename = nullptr;
    InstallHooks(ui);
    LoadFonts(ui.shell.exeDir, gMainWindow.uiScale, ui);
    SetupStyle();
    ImGui_ImplGlfw_InitForOpenGL(gMainWindow.window, false);
    InstallMainWindowCallbacks();
    if (gAskedWidth > 0)
        glfwSetWindowSize(gMainWindow.window, gAskedWidth, gAskedHeight);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    InstallVideoTextureHooks();
    // A new video frame is uploaded into the same texture: its frame is shown.
    gVideoTextureHooks.upload = [upload = gVideoTextureHooks.upload](uint64_t texture, const uint8_t* rgba,
                                                                      int32_t w, int32_t h) {
        ++gFrameSkip.textureEdits;
        upload(texture, rgba, w, h);
    };
    LoadLogo(ui.shell.exeDir + "/quillfen_logo_2026_6.png", ui.shell.logoPicture, ui.shell.logoWidth, ui.shell.logoHeight);
    LoadLogo(ui.shell.exeDir + "/ASIOCompatibleLogo.png", ui.shell.asioLogoTexture, ui.shell.asioLogoWidth, ui.shell.asioLogoHeight);
    StartAudioEngine(ui, gForceNullAudio);
    ReportHookSlots();

    gMainWindow.appReady = true;
    InstallEndSignalHandlers();
    RunFrameLoop();
    const int endSignal = EndSignalReceived();
    EndWithoutDisplay(endSignal ? (endSignal == SIGTERM ? "SIGTERM" : "SIGINT") : nullptr);
    VideoUnload(gLiveVideoPlayer); // its texture needs the context, still alive
    VideoUnload(gStagedVideoPlayer);
    for (uintptr_t* logo : {&ui.shell.logoPicture, &ui.shell.asioLogoTexture}) {
        DestroyTexture(*logo);
        *logo = 0;
    }
    ReleaseBackbufferCapture();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    gFonts = UIFonts{};
    DestroyMainWindow();
    glfwTerminate();
    if (!gFrameCapture.path.empty() && !gFrameCapture.ok)
        return 1;
    if (gScriptedRun.failed)
        return 1;
    return endSignal ? 128 + endSignal : 0;
}
