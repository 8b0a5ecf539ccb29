/*
 * Checks the crash log by forking children that install it and then die in one chosen way: a bad
 * memory write, abort, a raised signal or an uncaught exception, on the main thread or a worker.
 * After each child, the parent reads the shared log and checks that exactly one report was
 * appended, with its header, its cause, registers for signal deaths and a call stack. A dialog
 * hook in each child writes what it was shown to a file the parent can read. The last test reports
 * a caught exception in this process and then restores the signal and terminate handlers.
 */
#include "platform/CrashLog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/Sandbox.h"

using testsupport::ReadFile;
using testsupport::Sandbox;

namespace {

// Counts occurrences of what, overlaps included, since each search restarts one byte after the
// previous hit.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// noinline keeps Fault and ThrowUncaught as frames of their own in the recorded call stacks.
[[gnu::noinline]] void Fault() {
    // volatile stops the compiler from dropping the write; the test expects this store to address
    // 16 to raise SIGSEGV.
    volatile uintptr_t bad = 16;
    *reinterpret_cast<volatile int*>(bad) = 1;
}

[[gnu::noinline]] void ThrowUncaught() {
    throw std::runtime_error("the disk is on fire");
}

// Runs crash() in a child process with the crash log installed on log and a
// dialog hook that copies what it is shown to dialogFile; returns the wait status.
int CrashInChild(const std::string& log, const std::string& dialogFile, const std::function<void()>& crash) {
    // The crash runs in a forked child, so only the child dies and the parent can read the log
    // afterwards.
    pid_t pid = fork();
    if (pid == 0) {
        InstallCrashLog(log);
        // The hook captures dialogFile by value and writes the report into it; that file is the
        // only way what the dialog saw reaches the parent.
        SetCrashDialogHook([dialogFile](const std::string& report) {
            FILE* f = fopen(dialogFile.c_str(), "w");
            if (f) {
                fputs(report.c_str(), f);
                fclose(f);
            }
        });
        crash();
        // Reached only if crash() returns. _exit(0) gives a normal exit, which fails the
        // WIFSIGNALED check, and it skips the child's exit handlers.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(CrashLog, LogLiesBesideTheProgram) {
    char exe[4096];
    // readlink writes no closing NUL, so n supplies the length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string path(exe, static_cast<size_t>(n));
    // The expected path keeps everything up to and including the last "/", i.e. the program's
    // folder.
    EXPECT_EQ(CrashLogPath(), path.substr(0, path.rfind('/') + 1) + "ErrorTrace.Log");
}

TEST(CrashLog, EachWayOfDyingLeavesOneReport) {
    struct Case {
        const char* name;
        std::function<void()> crash;
        int signal;           // the signal that ends the child
        const char* message;  // in the report
        bool registers;
        bool dialog;
    };
    // Signal deaths report registers and show no dialog; uncaught exceptions show the dialog and
    // report no registers.
    const std::vector<Case> cases = {
        {"invalid memory access", Fault, SIGSEGV, "Signal 11 SIGSEGV (invalid memory access)", true, false},
        {"abort", [] { std::abort(); }, SIGABRT, "Signal 6 SIGABRT (abort)", true, false},
        {"arithmetic signal", [] { raise(SIGFPE); }, SIGFPE, "Signal 8 SIGFPE", true, false},
        {"fault on a worker thread", [] { std::thread(Fault).join(); }, SIGSEGV, "SIGSEGV", true, false},
        // (noexcept: the test framework around would catch it otherwise)
        {"uncaught exception", []() noexcept { ThrowUncaught(); }, SIGABRT,
         "Uncaught exception: std::runtime_error: the disk is on fire", false, true},
        {"uncaught exception on a worker thread", [] { std::thread(ThrowUncaught).join(); }, SIGABRT,
         "Uncaught exception: std::runtime_error: the disk is on fire", false, true},
    };
    Sandbox box;
    // Every child appends to this one log, so each report is found as the text added since the
    // previous case.
    const std::string log = box / "ErrorTrace.Log";
    std::string before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dialog = box / (std::string(c.name) + ".dialog");
        int status = CrashInChild(log, dialog, c.crash);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);

        const std::string all = ReadFile(log);
        ASSERT_EQ(all.substr(0, before.size()), before);  // appended, nothing earlier lost
        const std::string report = all.substr(before.size());
        before = all;
        // Exactly one header per death; a report written twice would show two.
        EXPECT_EQ(Count(report, "\n==== "), 1u) << report;
        EXPECT_NE(report.find(" UTC ====\nProgram: "), std::string::npos) << report;
        EXPECT_NE(report.find(c.message), std::string::npos) << report;
        EXPECT_EQ(report.find("Registers:\n  RAX ") != std::string::npos, c.registers) << report;
        if (c.registers) {
            EXPECT_NE(report.find("RIP "), std::string::npos) << report;
        }
        // The call stack: a line per frame, each with its address.
        size_t stack = report.find("Call stack:\n");
        ASSERT_NE(stack, std::string::npos) << report;
        // At least three "[0x" addresses follow the stack heading, one per frame.
        EXPECT_GE(Count(report.substr(stack), "[0x"), 3u) << report;
        // The dialog is the window's, for exceptions only; it sees the same report.
        if (c.dialog) {
            EXPECT_NE(ReadFile(dialog).find(c.message), std::string::npos);
        } else {
            EXPECT_FALSE(testsupport::Exists(dialog));
        }
    }
}

TEST(CrashLog, CaughtAtTheTopTheProgramGoesOn) {
    Sandbox box;
    // Leave the test program's own handlers as they were afterwards.
    const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};
    // Six slots, one for each entry of signals.
    struct sigaction saved[6];
    for (int i = 0; i < 6; ++i)
        sigaction(signals[i], nullptr, &saved[i]);
    std::terminate_handler savedTerminate = std::get_terminate();

    InstallCrashLog(box / "ErrorTrace.Log");
    std::string shown;
    SetCrashDialogHook([&](const std::string& report) { shown = report; });
    try {
        throw std::out_of_range("Collection index out of range");
    } catch (...) {
        // ReportException logs the exception and calls the dialog hook, then returns so the
        // program can go on.
        ReportException(std::current_exception());
    }
    // The hook captures shown by reference, so it is removed before this test's locals go away.
    SetCrashDialogHook(nullptr);
    for (int i = 0; i < 6; ++i)
        sigaction(signals[i], &saved[i], nullptr);
    std::set_terminate(savedTerminate);
    const std::string log = ReadFile(box / "ErrorTrace.Log");
    EXPECT_NE(log.find("Exception: std::out_of_range: Collection index out of range\nCall stack:\n"), std::string::npos) << log;
    // The sandbox log starts out new, so the text shown equals the whole log.
    EXPECT_EQ(shown, log);
    // An exception not derived from std::exception is described by its type name alone.
    EXPECT_EQ(DescribeException(std::make_exception_ptr(42)), "int");
}

} // namespace
