#pragma once
// The crash log: every error that no part of the program handles is
// appended to "ErrorTrace.Log" in the program's folder, with its message and
// the call stack, and for a fatal signal the processor registers, so that a
// player can send the file in.
//
//   - Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS): the
//     handler runs on its own stack (the main thread's stack may be what
//     overflowed), uses only async-signal-safe calls, writes the report and
//     then lets the signal end the process as it would have.
//   - C++ exceptions that nobody catches (std::terminate): the report names
//     the exception's type and message; then the dialog hook, if set, shows
//     it; then the process aborts (without a second report for the abort).
//   - Errors the application catches at its top level (the event loop's last
//     catch): ReportException writes the report, shows the dialog and
//     returns, and the program goes on.
#include <exception>
#include <functional>
#include <string>

// The folder of the running program (/proc/self/exe) + "ErrorTrace.Log".
std::string CrashLogPath();

// Installs the signal handlers and the terminate handler. logFile empty:
// CrashLogPath(). Call once, early, on the main thread (its alternate
// signal stack is the one installed here). Calling again changes the file.
void InstallCrashLog(const std::string& logFile = std::string());

// Shows a report to the player. Runs on the thread that met the error, which
// may be a worker: a GUI must carry the report to its main thread and wait
// there, or show nothing. Never called for signals (nothing but
// async-signal-safe code may run there). It must not throw.
using TCrashDialog = std::function<void(const std::string& report)>;
void SetCrashDialogHook(TCrashDialog dialog);

// "<type>: <what()>" for an exception (type names demangled).
std::string DescribeException(std::exception_ptr error);

// Appends a report (message, time, program, thread and the current call
// stack) to the log and returns its text.
std::string WriteErrorReport(const std::string& message);

// An exception caught at the application's top level: the report is written
// and shown through the dialog hook; the caller goes on.
void ReportException(std::exception_ptr error);
