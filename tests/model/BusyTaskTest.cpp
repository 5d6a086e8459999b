/*
 * Drives a busy task through its states with a hand-moved clock and a simulated renderer.
 * StartBusyTask queues a job and asks for a backdrop capture; UpdateBusyTask, called once per
 * frame, starts the worker when the capture is done, watches busyDone and later closes the task.
 * The job itself must set busyDone as its last act. StopBusyWorker ends the cycle early from any
 * of these states: it drops a queued job, or cancels and joins a running one.
 */
#include "model/BusyTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Each test works on its own state, never on gUIState.
struct BusyTaskFixture : ::testing::Test {
    UIState ui;
    // Time in seconds that moves only when a test or Frame() moves it, so the linger period is
    // tested without real waiting.
    double now = 10.0;

    // Runs even when an ASSERT has left the test early. The worker must be joined before ui is
    // destroyed, because jobs write to ui by reference.
    void TearDown() override {
        StopBusyWorker(ui);
    }
    // The frame renderer's capture of the backdrop.
    void Capture() { ui.workers.captureRequested = false; }
    // Advances the clock by one 60 Hz frame before the update, so each call sees a later time than
    // the one before.
    BusyFrameStep Frame(bool escape = false) {
        now += 1.0 / 60.0;
        return UpdateBusyTask(now, escape, ui);
    }
    // Frames until the worker's busyDone is visible (bounded).
    void WaitDone() {
        // Up to 2000 sleeps of at least 1 ms, so a job that never finishes fails the test after a
        // few seconds instead of hanging it.
        for (int i = 0; i < 2000 && !ui.workers.busyDone.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A failed ASSERT returns only from this helper; the calling test goes on to its next
        // line.
        ASSERT_TRUE(ui.workers.busyDone.load());
    }
};

TEST_F(BusyTaskFixture, LifeCycleQueuedCapturedRunningLingeringIdle) {
    // Atomic because the worker thread increments it while the test thread reads it.
    std::atomic<int> runs{0};
    // The start time is taken from uiClock, so it is set to the test's own clock before the task
    // is queued.
    ui.shell.uiClock = now;
    ASSERT_TRUE(StartBusyTask("Loading bed\xE2\x80\xA6", [&] { ++runs; ui.workers.busyDone.store(true); }, false, -1.0f, ui));
    EXPECT_TRUE(ui.workers.busy.load());
    EXPECT_TRUE(ui.workers.captureRequested);
    EXPECT_EQ(ui.workers.busyStartTime, now);

    // Not started before its backdrop exists, and no overlay yet.
    BusyFrameStep step = Frame();
    EXPECT_FALSE(step.started);
    EXPECT_FALSE(step.drawOverlay);
    EXPECT_EQ(runs.load(), 0);

    Capture();
    step = Frame();
    EXPECT_TRUE(step.started);
    EXPECT_TRUE(step.drawOverlay);
    WaitDone();
    EXPECT_EQ(runs.load(), 1);

    // Finished: the overlay lingers 0.8 s, then the task closes.
    step = Frame();
    EXPECT_FALSE(step.closed);
    EXPECT_TRUE(ui.workers.busy.load());
    // Together with the 1/60 s that Frame() adds, this passes the 0.8 s limit.
    now += 0.81;
    step = Frame();
    EXPECT_TRUE(step.closed);
    EXPECT_FALSE(ui.workers.busy.load());
    EXPECT_FALSE(ui.workers.busyStarted);
    EXPECT_FALSE(ui.workers.busyJob);
    // The thread has been joined by the time the task closes, so the next task can assign a new
    // one.
    EXPECT_FALSE(ui.workers.busyThread.joinable());
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(BusyTaskFixture, RenderJobStartsAtOnceAndClosesWithoutLingering) {
    ASSERT_TRUE(StartBusyTask("Building\xE2\x80\xA6", [&] { ui.workers.busyDone.store(true); }, true, -1.0f, ui));
    // Set after queueing but before the first frame. No Capture() call follows, yet the next frame
    // must start the job: a render job does not wait for a backdrop.
    ui.workers.renderJob = true;
    BusyFrameStep step = Frame();
    EXPECT_TRUE(step.started);
    EXPECT_FALSE(step.drawOverlay);
    WaitDone();
    // Only one frame after completion, far less than 0.8 s, and the task is already closed.
    step = Frame();
    EXPECT_TRUE(step.closed);
    EXPECT_FALSE(ui.workers.renderJob);
}

TEST_F(BusyTaskFixture, RefusedWhileBusyTraceOrExportAndSaysSo) {
    struct Case {
        const char* name;
        // block puts ui into a state that refuses new tasks, and unblock takes it out again.
        std::function<void()> block, unblock;
    } cases[] = {
        {"busy", [&] { ASSERT_TRUE(StartBusyTask("first", [] {}, false, -1.0f, ui)); },
         [&] { StopBusyWorker(ui); }},
        {"trace", [&] { ui.video.traceRunning = true; }, [&] { ui.video.traceRunning = false; }},
        {"export", [&] { ui.workers.exportRunning = true; }, [&] { ui.workers.exportRunning = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.block();
        bool destroyed = false;
        // The deleter records the moment the last reference goes. The job holds a copy, so the
        // flag shows whether a refused job is still kept somewhere.
        auto token = std::shared_ptr<int>(new int(0), [&](int* p) { destroyed = true; delete p; });
        bool ran = false;
        // Cleared so that the message of the previous case cannot satisfy the check below.
        ui.project.statusText.clear();
        const bool taken = StartBusyTask("second", [token, &ran] { ran = true; }, false, -1.0f, ui);
        // Drops the test's own reference; from here on only a stored copy of the job could keep
        // the token alive.
        token.reset();
        EXPECT_FALSE(taken);
        EXPECT_TRUE(destroyed) << "a refused job is destroyed without running";
        EXPECT_FALSE(ran);
        EXPECT_EQ(ui.project.statusText, "Busy \xE2\x80\x94 try again");
        EXPECT_GT(ui.project.statusDuration, 0.0f);
        c.unblock();
        EXPECT_TRUE(StartBusyTask("after", [] {}, false, -1.0f, ui)) << "the same call succeeds once free";
        // The accepted task makes ui busy again, so it is removed before the next case sets up its
        // own block.
        StopBusyWorker(ui);
    }
}

TEST_F(BusyTaskFixture, LabelCutTo63BytesAtACharacterBoundary) {
    const std::string ascii(70, 'x');
    ASSERT_TRUE(StartBusyTask(ascii.c_str(), [] {}, false, -1.0f, ui));
    EXPECT_EQ(std::string(ui.workers.busyLabel), ascii.substr(0, 63));
    StopBusyWorker(ui);

    // 62 ASCII bytes then a three-byte ellipsis: byte 63 would split it.
    const std::string split = std::string(62, 'y') + "\xE2\x80\xA6";
    ASSERT_TRUE(StartBusyTask(split.c_str(), [] {}, false, -1.0f, ui));
    // The cut drops the whole ellipsis and leaves 62 bytes, rather than keeping one byte of it to
    // reach 63.
    EXPECT_EQ(std::string(ui.workers.busyLabel), std::string(62, 'y'));
}

TEST_F(BusyTaskFixture, EscapeCancelsOnlyCancellableUnfinishedTasks) {
    // Second way out for the job: in the pass that cannot be cancelled busyCancel stays false, and
    // the job would otherwise loop forever.
    std::atomic<bool> stop{false};
    for (bool cancellable : {false, true}) {
        SCOPED_TRACE(cancellable);
        ASSERT_TRUE(StartBusyTask("Rendering 8 variations\xE2\x80\xA6",
                                  [&] {
                                      while (!ui.workers.busyCancel.load() && !stop.load())
                                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                      ui.workers.busyDone.store(true);
                                  },
                                  cancellable, 0.0f, ui));
        Capture();
        // This frame starts the job, so Escape in the next one meets a running, unfinished task.
        Frame();
        Frame(/*escape*/ true);
        EXPECT_EQ(ui.workers.busyCancel.load(), cancellable);
        if (!cancellable)
            stop = true;
        WaitDone();
        Frame();
        // The task began with progress 0.0 and the job never writes it, so the 1.0 comes from the
        // frame update that saw busyDone.
        EXPECT_EQ(ui.workers.busyProgress.load(), 1.0f) << "a finished progress bar shows full";
        now += 1.0;
        EXPECT_TRUE(Frame().closed);
        EXPECT_FALSE(ui.workers.busyCancel.load());
        // Reset for the cancellable pass; if it stayed true, that job could finish before Escape
        // arrives.
        stop = false;
    }
}

TEST_F(BusyTaskFixture, ShutdownDropsAQueuedJobThatNeverStarted) {
    bool ran = false;
    ASSERT_TRUE(StartBusyTask("Switching layer\xE2\x80\xA6", [&] { ran = true; ui.workers.busyDone.store(true); }, false, -1.0f, ui));
    // No frame has run since queueing, so the job is still waiting and there is no thread to join.
    StopBusyWorker(ui); // a project switch
    EXPECT_FALSE(ui.workers.busy.load());
    EXPECT_FALSE(ui.workers.busyJob);
    EXPECT_FALSE(ui.workers.captureRequested);
    // Capture and frames are what would normally start a queued job; here they must find nothing
    // to run.
    Capture();
    for (int i = 0; i < 3; ++i)
        Frame();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(StartBusyTask("next project", [] {}, false, -1.0f, ui));
    EXPECT_FALSE(ui.workers.busyCancel.load()) << "the next task does not start cancelled";
}

TEST_F(BusyTaskFixture, StopCancelsAndJoinsARunningJob) {
    std::atomic<bool> sawCancel{false};
    ASSERT_TRUE(StartBusyTask("long", [&] {
        // The job ends only on busyCancel, so StopBusyWorker has to raise the flag before it
        // joins; the other order would deadlock.
        while (!ui.workers.busyCancel.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawCancel = true;
        ui.workers.busyDone.store(true);
    }, true, -1.0f, ui));
    Capture();
    // Makes sure the job really runs; a job that is only queued would be dropped and sawCancel
    // would stay false.
    ASSERT_TRUE(Frame().started);
    StopBusyWorker(ui);
    EXPECT_TRUE(sawCancel.load());
    EXPECT_FALSE(ui.workers.busyThread.joinable());
    EXPECT_FALSE(ui.workers.busy.load());
}

TEST_F(BusyTaskFixture, StopWithNothingRunningReturnsAtOnce) {
    // steady_clock is not affected by changes to the system time. One second is a loose limit that
    // only has to expose a wait.
    const auto start = std::chrono::steady_clock::now();
    StopBusyWorker(ui);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(ui.workers.busy.load());
}

} // namespace
