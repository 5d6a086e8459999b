// The real program under a private Xvfb on the null audio device, ending in
// order while it exports a Build that is not saved: the export is held with
// the delivery folder's lock taken (QF_TEST_HOLD_EXPORT), and then SIGTERM
// comes or the display goes. The end stops the export at once: the unsaved
// Build is in the recovery copy, the project's lock is released, nothing
// staged and no lock is left among the delivery, and the next start says
// the export was stopped. An export whose file write hangs and does not
// hear the stop (QF_TEST_STALL_EXPORT_WRITE) is left behind at the end, its
// staged files and lock removed, within the same two seconds. A start
// during an end waits for it and opens its
// own window with the project instead of handing it to a window that is
// going away (the end held through QF_TEST_HOLD_END). The recovery copy
// comes before the wait for the export: a SIGKILL soon after SIGTERM, or a
// second SIGINT, loses nothing. Skipped, with the reason, where xdotool or
// the X server cannot be had.
#include "documents/ProjectWriter.h"
#include "model/EventCreation.h"
#include "platform/InstanceSocket.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/Waiting.h"
#include "support/WindowDriver.h"
#include "support/XdoWindowTest.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every name in folder and below that an export stages or locks with.
std::vector<std::string> ExportLeftovers(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(".qf-export", 0) == 0)
            found.push_back(fs::relative(it->path(), folder).string());
    return found;
}

// Every name in folder and below, for a failure's message.
std::string Listing(const fs::path& folder) {
    std::string names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names += fs::relative(it->path(), folder).string() + " ";
    return names;
}

class EndDuringExportXvfbTest : public XdoWindowTest {
protected:
    EndDuringExportXvfbTest() : XdoWindowTest("qf-end-export") {}

    // A saved reel of six Spot events and a library to drop on it: the drop
    // and the Build leave it unsaved.
    std::string SaveReel(const std::string& name) {
        fs::create_directories(home / "Sounds");
        for (const auto& [name, hz] : {std::pair{"impact_low", 90.0}, {"whoosh_wide", 600.0}, {"tone_rise", 440.0}})
            if (!WriteSine(home / "Sounds" + "/" + name + ".wav", 2.0, 1, 48000, hz))
                return {};
        ProjectFixture project;
        project.doc.totalDuration = 40.0f;
        for (int i = 0; i < 6; ++i) AddEvent(project.doc, 4.0f + 3.0f * static_cast<float>(i), ShapeType::Spot, 0.4f);
        fs::create_directories(home / name);
        const std::string path = home / name + "/" + name + ".qfproj";
        return SaveProject(path, project.Context()) ? path : std::string();
    }

    // Waits until the export holds with the delivery folder's lock taken
    // (and, when staged, with files of its own staged there).
    // The program says when the export (or the stalled write) waits on the
    // hold: only then is the state there to end in.
    bool WaitForHeldExport(WindowDriver& drive, const fs::path& out, bool staged, const OutputWatch& holding) {
        return drive.WaitFor([&](const WindowReport& r) {
            return holding.seen && ReportNumber(r, "exporting") == 1.0f && fs::exists(out / ".qf-export-lock") &&
                   (!staged || ExportLeftovers(out).size() >= 2);
        }, 300.0);
    }

    // The program on the reel: drop, Build, export into out, held there.
    std::vector<std::string> ExportArguments(const std::string& projectPath, const std::string& out,
                                             const std::string& report) {
        return {ProgramPath(), projectPath, "--null-audio", "--inject-drop", home / "Sounds", "--build-when-ready",
                "--export-when-built", out, "--export-kinds", "aaf,mix,stems", "--report-timeline", report,
                "--script-timeout", "500"};
    }
};

} // namespace

// SIGTERM and a lost display during the held export: each ends the program
// within two seconds (scaled to the build) with the recovery copy, no lock
// and nothing staged; the next start says the export was stopped. Where the
// removal of the staged files hangs too (a volume that stopped answering),
// the end does not wait for it and the next start removes them.
TEST_F(EndDuringExportXvfbTest, TheEndStopsTheExportAndKeepsTheBuild) {
    const struct {
        const char* name;
        bool loseDisplay;
        int exitCode;
        bool stalledWrite;  // a file's write hangs and does not hear the stop
        bool hungRemoval;   // and so does the removal of the staged files
    } cases[] = {{"SIGTERM", false, 128 + SIGTERM, false, false},
                 {"lost display", true, 1, false, false},
                 {"SIGTERM during a write that does not stop", false, 128 + SIGTERM, true, false},
                 {"SIGTERM where the staged files' removal hangs too", false, 128 + SIGTERM, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            // The first case's server is left; this one has its own.
            server = std::make_unique<XvfbServer>();
            ASSERT_FALSE(server->display().empty()) << server->error();
        }
        const std::string reel = c.hungRemoval ? "Hung" : c.stalledWrite ? "Stalled" : c.loseDisplay ? "Gone" : "Termed";
        const std::string projectPath = SaveReel(reel);
        ASSERT_FALSE(projectPath.empty());
        const fs::path out = home / ("Delivery-" + reel);
        fs::create_directories(out);
        const std::string report = home / "report.txt";
        fs::remove(report);
        JobHoldFile hold(home / "hold-export");
        std::vector<std::string> environment = ProgramEnvironment(home.str(), *server);
        environment.push_back(hold.Variable(c.stalledWrite ? "QF_TEST_STALL_EXPORT_WRITE" : "QF_TEST_HOLD_EXPORT"));
        JobHoldFile holdRemoval(home / "hold-abandon");
        if (c.hungRemoval) environment.push_back(holdRemoval.Variable("QF_TEST_HOLD_ABANDON"));
        int rc = -1;
        std::string output;
        std::atomic<bool> ended{false};
        Clock::time_point endedAt;
        OutputWatch holding("[Test] the job waits for " + home / "hold-export");
        std::thread program([&] {
            rc = RunCaptured(ExportArguments(projectPath, out, report), environment, output, 560, &holding);
            endedAt = Clock::now();
            ended = true;
        });
        JoinAtExit join(program, server->display(), &hold);
        WindowDriver drive(server->display(), report);
        ASSERT_TRUE(drive.WaitReady());
        // The export holds with the folder's lock taken (and, with the
        // stalled write, a file of its own staged there).
        ASSERT_TRUE(WaitForHeldExport(drive, out, c.stalledWrite, holding)) << "the export never started: " << ReportText(drive.last(), "status");

        const Clock::time_point asked = Clock::now();
        if (c.loseDisplay) {
            server->Stop();
        } else {
            for (pid_t pid : ProcessesWithArgument(projectPath)) kill(pid, SIGTERM);
        }
        const bool endedInTime = WaitFor(ScaledSeconds(2.0), [&] { return ended.load(); });
        if (!endedInTime) {
            hold.Release();  // today's program waits for the whole export
            for (pid_t pid : ProcessesWithArgument(projectPath)) kill(pid, SIGKILL);
        }
        program.join();
        EXPECT_TRUE(endedInTime) << "the end waited for the export\n" << output;
        if (endedInTime) {
            EXPECT_LE(std::chrono::duration<double>(endedAt - asked).count(), ScaledSeconds(2.0));
        }

        EXPECT_EQ(rc, c.exitCode) << output;
        EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
        EXPECT_TRUE(Has(output, "[Exit] Unsaved work kept in the recovery copy")) << output;
        if (c.hungRemoval)
            EXPECT_TRUE(Has(output, "[Exit] the export's staged files could not be removed in time")) << output;
        else if (c.stalledWrite)
            EXPECT_TRUE(Has(output, "[Export] the export was abandoned: ")) << output;
        else
            EXPECT_TRUE(Has(output, "Export stopped - nothing was delivered")) << output;
        EXPECT_FALSE(fs::exists(projectPath + ".lock")) << "the project's lock is left";
        EXPECT_TRUE(fs::exists(home / reel + "/Backups/" + reel + ".recovery")) << "no recovery copy is marked";
        if (!c.hungRemoval) {
            EXPECT_EQ(ExportLeftovers(out), std::vector<std::string>{}) << "the export left its files among the delivery";
            std::error_code ec;
            EXPECT_TRUE(fs::is_empty(out, ec)) << "the delivery folder is not as before the export: " << Listing(out);
        }
        EXPECT_TRUE(fs::exists(home / "appdata/Quillfen/stopped-export.txt")) << "nothing noted for the next start";
    }

    // The next start says the export was stopped, and where, until the user
    // acts.
    server = std::make_unique<XvfbServer>();
    ASSERT_FALSE(server->display().empty()) << server->error();
    const std::string report = home / "next-report.txt";
    int rc = -1;
    std::string output;
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), "--null-audio", "--report-timeline", report}, Env(), output, 300);
    });
    JoinAtExit join(program, server->display());
    WindowDriver drive(server->display(), report);
    ASSERT_TRUE(drive.WaitReady());
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) {
        return Has(ReportText(r, "status"), "The last export was stopped when Quillfen ended");
    })) << ReportText(drive.last(), "status");
    EXPECT_TRUE(Has(ReportText(drive.last(), "status"), home / "Delivery-Hung"))
        << ReportText(drive.last(), "status");
    // What the end could not remove, the next start does.
    std::error_code ec;
    EXPECT_TRUE(WaitFor(ScaledSeconds(20.0), [&] { return fs::is_empty(home / "Delivery-Hung", ec); }))
        << "the abandoned export's files stay: " << Listing(home / "Delivery-Hung");
    EXPECT_TRUE(drive.WaitFor([](const WindowReport& r) {
        return Has(ReportText(r, "footer"), "The last export was stopped");
    })) << "the word is not drawn: " << ReportText(drive.last(), "footer");
    const std::string frame = home / "stopped-export.png";
    EXPECT_TRUE(Screenshot(frame));
    KeepCapture(frame, "end-stopped-export-notice.png");
    EXPECT_FALSE(fs::exists(home / "appdata/Quillfen/stopped-export.txt")) << "the note is said once";
    ASSERT_TRUE(drive.PressCloseButton());
    program.join();
    EXPECT_EQ(rc, 0) << output;
}

// What comes after the request to end loses nothing: a SIGKILL soon after
// SIGTERM (as a session manager or a service stop sends it), while the
// export it waits for does not stop, finds the recovery copy written
// already, and the next start offers it and clears what the killed export
// left; a second SIGINT during an end that is held finds the copy written
// and the lock released before it is given way to.
TEST_F(EndDuringExportXvfbTest, AKillOrASecondSignalAfterTheFirstLosesNothing) {
    const struct {
        const char* name;
        bool kill;  // SIGKILL after SIGTERM; else a second SIGINT during a held end
    } cases[] = {{"SIGKILL after SIGTERM", true}, {"a second SIGINT during the held end", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            server = std::make_unique<XvfbServer>();
            ASSERT_FALSE(server->display().empty()) << server->error();
        }
        const std::string reel = c.kill ? "Killed" : "Twice";
        const std::string projectPath = SaveReel(reel);
        ASSERT_FALSE(projectPath.empty());
        const fs::path out = home / ("Delivery-" + reel);
        fs::create_directories(out);
        const std::string report = home / (reel + "-report.txt");
        JobHoldFile holdExport(home / (reel + "-hold-export"));
        JobHoldFile holdEnd(home / (reel + "-hold-end"));
        std::vector<std::string> environment = ProgramEnvironment(home.str(), *server);
        environment.push_back(holdExport.Variable(c.kill ? "QF_TEST_STALL_EXPORT_WRITE" : "QF_TEST_HOLD_EXPORT"));
        if (!c.kill) environment.push_back(holdEnd.Variable("QF_TEST_HOLD_END"));
        int rc = -1;
        std::string output;
        OutputWatch holding("[Test] the job waits for " + home / (reel + "-hold-export"));
        std::thread program(
            [&] { rc = RunCaptured(ExportArguments(projectPath, out, report), environment, output, 560, &holding); });
        JoinAtExit join(program, server->display(), &holdEnd);
        {
            WindowDriver drive(server->display(), report);
            ASSERT_TRUE(drive.WaitReady());
            ASSERT_TRUE(WaitForHeldExport(drive, out, c.kill, holding)) << "the export never started: " << ReportText(drive.last(), "status");
        }
        const std::vector<pid_t> pids = ProcessesWithArgument(projectPath);
        ASSERT_EQ(pids.size(), 1u);
        if (c.kill) {
            kill(pids[0], SIGTERM);
            // The kill comes half a second later (scaled to the build), and
            // in any case while the end would still wait for the export.
            const double delay = std::min(ScaledSeconds(0.5), 1.0);
            std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            kill(pids[0], SIGKILL);
            program.join();
        } else {
            kill(pids[0], SIGINT);
            // The end has begun (the instance says so) and is held there.
            const std::string socket = home / "run/quillfen/instance.sock";
            ASSERT_TRUE(WaitFor(ScaledSeconds(10.0), [&] {
                return SendInstanceBytes(socket, projectPath + std::string(1, '\0'), 1000) == kInstanceEndingAnswer;
            }, std::chrono::milliseconds(100))) << "the end never began";
            kill(pids[0], SIGINT);
            holdEnd.Release();
            program.join();
            EXPECT_EQ(rc, 128 + SIGINT) << output;
            EXPECT_FALSE(fs::exists(projectPath + ".lock")) << "the project's lock is left\n" << output;
        }
        EXPECT_TRUE(Has(output, "[Exit] Unsaved work kept in the recovery copy")) << output;
        EXPECT_TRUE(fs::exists(home / reel + "/Backups/" + reel + ".recovery")) << "no recovery copy is marked";
        EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
        if (!c.kill) continue;

        // The next start opens the copy, and clears what the killed export
        // left in its folder.
        holdExport.Release();
        const std::string nextReport = home / "next-report.txt";
        int nextRc = -1;
        std::string nextOutput;
        std::thread next([&] {
            nextRc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--report-timeline", nextReport},
                                 ProgramEnvironment(home.str(), *server), nextOutput, 300);
        });
        JoinAtExit joinNext(next, server->display());
        WindowDriver drive(server->display(), nextReport);
        ASSERT_TRUE(drive.WaitReady());
        ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) { return ReportNumber(r, "events") >= 6.0f; }))
            << ReportText(drive.last(), "status");
        std::error_code ec;
        EXPECT_TRUE(WaitFor(ScaledSeconds(20.0), [&] { return fs::is_empty(out, ec); }))
            << "the killed export's files stay: " << Listing(out);
        for (pid_t pid : ProcessesWithArgument(nextReport)) kill(pid, SIGTERM);
        next.join();
        EXPECT_EQ(nextRc, 128 + SIGTERM) << nextOutput;
        EXPECT_TRUE(Has(nextOutput, "[Recovery] Recovery copy kept at exit")) << "the unsaved work is lost\n"
                                                                               << nextOutput;
    }
}

// SIGTERM while the export puts its delivery in place on a slow volume
// (every rename slowed, QF_TEST_SLOW_DELIVERY_RENAMES, so the commit outlasts
// the end's patience): the delivery is not cut in half. The next start
// completes it from its journal and says so; the folder then holds every
// file the journal names, each at its own name, and nothing else.
TEST_F(EndDuringExportXvfbTest, AnEndDuringTheCommitLeavesTheDeliveryWhole) {
    const std::string projectPath = SaveReel("Slow");
    ASSERT_FALSE(projectPath.empty());
    const fs::path out = home / "Delivery-Slow";
    fs::create_directories(out);
    const std::string report = home / "report.txt";
    std::vector<std::string> environment = ProgramEnvironment(home.str(), *server);
    environment.push_back("QF_TEST_SLOW_DELIVERY_RENAMES=400");
    int rc = -1;
    std::string output;
    std::thread program([&] { rc = RunCaptured(ExportArguments(projectPath, out, report), environment, output, 560); });
    JoinAtExit join(program, server->display());
    // The journal names the delivery's files once the commit has begun.
    fs::path journal;
    const auto findJournal = [&] {
        std::error_code ec;
        for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(".qf-export-", 0) == 0 && name.size() > 7 && name.substr(name.size() - 7) == ".commit")
                journal = it->path();
        }
        return !journal.empty();
    };
    ASSERT_TRUE(WaitFor(ScaledSeconds(300.0), findJournal, std::chrono::milliseconds(5)))
        << "the export never committed: " << Listing(out);
    std::vector<std::string> finals;
    {
        std::ifstream in(journal);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            const size_t tab = line.find('\t'), next = line.find('\t', tab + 1);
            if (tab != std::string::npos && next != std::string::npos) finals.push_back(line.substr(tab + 1, next - tab - 1));
        }
    }
    for (pid_t pid : ProcessesWithArgument(projectPath)) kill(pid, SIGTERM);
    program.join();
    ASSERT_GE(finals.size(), 3u) << "the journal was read as it was written";
    EXPECT_EQ(rc, 128 + SIGTERM) << output;
    EXPECT_TRUE(Has(output, "[Exit] Unsaved work kept in the recovery copy")) << output;
    EXPECT_FALSE(Has(output, "staged files removed")) << "the end removed files of a committed delivery\n" << output;
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;

    // The next start finishes the delivery and says it was completed.
    const std::string nextReport = home / "next-report.txt";
    int nextRc = -1;
    std::string nextOutput;
    std::thread next([&] {
        nextRc = RunCaptured({ProgramPath(), "--null-audio", "--report-timeline", nextReport},
                             ProgramEnvironment(home.str(), *server), nextOutput, 300);
    });
    JoinAtExit joinNext(next, server->display());
    WindowDriver drive(server->display(), nextReport);
    ASSERT_TRUE(drive.WaitReady());
    EXPECT_TRUE(drive.WaitFor([](const WindowReport& r) {
        return Has(ReportText(r, "status"), "was completed");
    })) << ReportText(drive.last(), "status");
    EXPECT_TRUE(Has(ReportText(drive.last(), "status"), out.string())) << ReportText(drive.last(), "status");
    ASSERT_TRUE(drive.PressCloseButton());
    next.join();
    EXPECT_EQ(nextRc, 0) << nextOutput;
    EXPECT_FALSE(Has(nextOutput, "nothing was delivered")) << nextOutput;

    // File by file: every file the journal names is in place, and nothing
    // else is left beside them.
    std::vector<std::string> present;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) present.push_back(fs::relative(it->path(), out).string());
    std::sort(present.begin(), present.end());
    std::sort(finals.begin(), finals.end());
    EXPECT_EQ(present, finals) << Listing(out);
}

// A start with the project while the first instance ends (its end held once
// it has begun): the start is not handed to the window going away; it waits
// for the end and opens its own window with the project.
TEST_F(EndDuringExportXvfbTest, AStartDuringTheEndWaitsAndOpensItsOwnWindow) {
    const std::string projectPath = SaveReel("Reel");
    ASSERT_FALSE(projectPath.empty());
    const fs::path out = home / "Delivery";
    fs::create_directories(out);
    const std::string report = home / "report.txt";
    JobHoldFile holdExport(home / "hold-export");
    JobHoldFile holdEnd(home / "hold-end");
    std::vector<std::string> environment = ProgramEnvironment(home.str(), *server);
    environment.push_back(holdExport.Variable("QF_TEST_HOLD_EXPORT"));
    environment.push_back(holdEnd.Variable("QF_TEST_HOLD_END"));
    int rc = -1;
    std::string output;
    OutputWatch holding("[Test] the job waits for " + home / "hold-export");
    std::thread first(
        [&] { rc = RunCaptured(ExportArguments(projectPath, out, report), environment, output, 560, &holding); });
    JoinAtExit joinFirst(first, server->display(), &holdEnd);
    {
        WindowDriver drive(server->display(), report);
        ASSERT_TRUE(drive.WaitReady());
        ASSERT_TRUE(drive.WaitFor(
            [&](const WindowReport& r) { return holding.seen && ReportNumber(r, "exporting") == 1.0f; }, 300.0))
            << "the export never started: " << ReportText(drive.last(), "status");
    }

    // The end begins; the instance says so to whoever knocks.
    for (pid_t pid : ProcessesWithArgument(projectPath)) kill(pid, SIGTERM);
    const std::string folder = home / "run/quillfen";
    std::string answer;
    const bool ending = WaitFor(ScaledSeconds(10.0), [&] {
        answer = SendInstanceBytes(folder + "/instance.sock", projectPath + std::string(1, '\0'), 1000);
        return answer == kInstanceEndingAnswer;
    }, std::chrono::milliseconds(100));
    if (!ending) holdExport.Release();  // today's program answers "OK" and waits for the export
    ASSERT_TRUE(ending) << "the instance still takes projects while it ends: " << answer;

    // The second start's output goes to a file, read as it is written.
    const std::string secondReport = home / "second-report.txt";
    const std::string secondLog = home / "second.log";
    int secondRc = -1;
    std::string shellOutput;
    std::thread second([&] {
        secondRc = RunCaptured({"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + secondLog + " 2>&1", ProgramPath(),
                                projectPath, "--null-audio", "--report-timeline", secondReport},
                               ProgramEnvironment(home.str(), *server), shellOutput, 300);
    });
    JoinAtExit joinSecond(second, server->display());
    auto secondOutput = [&] {
        std::ifstream in(secondLog);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The second start waits while the end is held; once it is let go, the
    // first program ends and the second opens the project in its own window.
    EXPECT_TRUE(WaitFor(ScaledSeconds(30.0), [&] {
        return Has(secondOutput(), "[Instance] the running instance is ending; waiting to open");
    })) << secondOutput();
    EXPECT_FALSE(Has(secondOutput(), "handed")) << secondOutput();
    holdEnd.Release();
    first.join();
    EXPECT_EQ(rc, 128 + SIGTERM) << output;
    WindowDriver drive(server->display(), secondReport);
    ASSERT_TRUE(drive.WaitReady()) << "the second start opened no window: " << secondOutput();
    ASSERT_TRUE(drive.WaitFor([](const WindowReport& r) { return ReportNumber(r, "events") >= 6.0f; }))
        << "the second window did not open the project: " << ReportText(drive.last(), "status");
    // The recovered Build is unsaved: SIGTERM ends the window without asking.
    for (pid_t pid : ProcessesWithArgument(secondReport)) kill(pid, SIGTERM);
    second.join();
    EXPECT_EQ(secondRc, 128 + SIGTERM) << secondOutput();
    const std::string said = secondOutput();
    EXPECT_FALSE(Has(said, "handed")) << said;
    EXPECT_TRUE(Has(said, "[Recovery] Recovery copy kept at exit")) << "the Build the first end kept is lost\n" << said;
    EXPECT_EQ(said.find("AddressSanitizer"), std::string::npos) << said;
}

// Esc during the held export, with no mode or selection left to leave,
// stops it: the window goes on, nothing is delivered or left staged, and
// the status line says the export stopped.
TEST_F(EndDuringExportXvfbTest, EscStopsTheHeldExport) {
    const std::string projectPath = SaveReel("Reel");
    ASSERT_FALSE(projectPath.empty());
    const fs::path out = home / "Delivery";
    fs::create_directories(out);
    const std::string report = home / "report.txt";
    JobHoldFile hold(home / "hold-export");
    std::vector<std::string> environment = ProgramEnvironment(home.str(), *server);
    environment.push_back(hold.Variable("QF_TEST_HOLD_EXPORT"));
    int rc = -1;
    std::string output;
    OutputWatch holding("[Test] the job waits for " + home / "hold-export");
    std::thread program(
        [&] { rc = RunCaptured(ExportArguments(projectPath, out, report), environment, output, 560, &holding); });
    JoinAtExit join(program, server->display(), &hold);
    WindowDriver drive(server->display(), report);
    ASSERT_TRUE(drive.WaitReady());
    ASSERT_TRUE(WaitForHeldExport(drive, out, false, holding)) << "the export never started: " << ReportText(drive.last(), "status");

    // Each press leaves one mode; the one after the last stops the export.
    ASSERT_TRUE(drive.MoveOverTimeline());
    bool stopped = false;
    for (int press = 0; press < 6 && !stopped; ++press) {
        ASSERT_TRUE(drive.Key("Escape"));
        stopped = drive.WaitFor([](const WindowReport& r) { return ReportNumber(r, "exporting") == 0.0f; }, 5.0);
    }
    ASSERT_TRUE(stopped) << "Esc did not stop the export: " << ReportText(drive.last(), "status");
    EXPECT_TRUE(drive.WaitFor([](const WindowReport& r) {
        return Has(ReportText(r, "status"), "Export stopped - nothing was delivered");
    })) << ReportText(drive.last(), "status");
    EXPECT_EQ(ExportLeftovers(out), std::vector<std::string>{}) << "the export left its files among the delivery";
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(out, ec)) << "the delivery folder is not as before the export";
    for (pid_t pid : ProcessesWithArgument(projectPath)) kill(pid, SIGTERM);
    program.join();
    EXPECT_EQ(rc, 128 + SIGTERM) << output;
    EXPECT_FALSE(Has(output, "was stopped when Quillfen ended")) << output;
    EXPECT_FALSE(fs::exists(home / "appdata/Quillfen/stopped-export.txt")) << "an export stopped by Esc is not noted";
}
