/*
 * Records fatal failures in a log file. InstallCrashLog must run first: it stores the log and
 * program paths in fixed arrays, warms up backtrace, sets an alternate signal stack, and sends six
 * fatal signals to OnFatalSignal and std::terminate to OnTerminate. The signal path builds its
 * report in static buffers through Text and raw writes, then raises the signal again under its
 * default action. The exception paths may allocate: they demangle frames, append the report to the
 * log, and pass its text to the hook set by SetCrashDialogHook.
 */
#include "platform/CrashLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Filled by InstallCrashLog before any handler can read them; the signal
// path reads only these plain arrays.
char g_logFile[4096];
char g_program[4096];
// Set by the first thread that enters OnFatalSignal; it is never cleared.
std::atomic<bool> g_reporting{false};

std::mutex g_hookLock;
// The hook is read and written only under g_hookLock. ShowDialog copies it out before calling it.
TCrashDialog g_dialog;

const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};

// ---------------------------------------------------------------------------
// Text building with no allocation and no locale: safe in a signal handler.

class Text {
public:
    // Writes into a caller's buffer with no terminating NUL. Output past the capacity is silently
    // dropped.
    Text(char* data, size_t capacity) : data_(data), cap_(capacity) {}
    Text& Put(const char* s) {
        while (s && *s && len_ < cap_)
            data_[len_++] = *s++;
        return *this;
    }
    Text& Dec(uint64_t v, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        // Left-pads with zeros: 7 with width 2 gives "07". A number already wider than width is
        // written in full.
        for (int i = n; i < width; ++i)
            Put("0");
        while (n > 0 && len_ < cap_)
            data_[len_++] = digits[--n];
        return *this;
    }
    Text& Int(int64_t v) {
        if (v < 0)
            Put("-");
        // Uses unsigned negation so that INT64_MIN keeps its magnitude.
        return Dec(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
    }
    Text& Hex(uint64_t v, int width = 16) {
        static const char kDigits[] = "0123456789abcdef";
        // Always writes exactly width digits, with the leading ones as zeros: 255 with width 4
        // gives "00ff".
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
            if (len_ < cap_)
                data_[len_++] = kDigits[(v >> shift) & 0xF];
        return *this;
    }
    const char* data() const { return data_; }
    size_t size() const { return len_; }

private:
    char* data_;
    size_t cap_;
    size_t len_ = 0;
};

// Retries after EINTR and continues after short writes. It gives up silently on any other error or
// on a write of 0.
void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// "==== 2026-12-15 04:30:00 UTC ====" and the program line: the opening of
// every report. UTC, because the local time zone cannot be read safely here.
void PutHeader(Text& t) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    int64_t secs = now.tv_sec;
    int64_t days = secs / 86400, rest = secs % 86400;
    // The % operator truncates toward zero, so a time before the epoch is moved back one day: secs
    // -1 gives days -1 and rest 86399, which is 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    // 146097 is the number of days in a 400-year Gregorian era. The epoch day itself traces as z
    // 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving month 1, day 1 and year 369 +
    // 1600 + 1.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // The counting year starts in March, so January and February belong to the next calendar year.
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    t.Put("\n==== ").Dec(static_cast<uint64_t>(year), 4).Put("-").Dec(static_cast<uint64_t>(month), 2).Put("-")
        .Dec(static_cast<uint64_t>(day), 2).Put(" ").Dec(static_cast<uint64_t>(rest / 3600), 2).Put(":")
        .Dec(static_cast<uint64_t>(rest / 60 % 60), 2).Put(":").Dec(static_cast<uint64_t>(rest % 60), 2)
        .Put(" UTC ====\n");
    t.Put("Program: ").Put(g_program).Put(" (process ").Dec(static_cast<uint64_t>(::getpid()))
        .Put(", thread ").Dec(static_cast<uint64_t>(::syscall(SYS_gettid))).Put(")\n");
}

const char* SignalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (abort)";
    case SIGSYS: return "SIGSYS (bad system call)";
    default: return "signal";
    }
}

void PutRegisters(Text& t, const void* context) {
#if defined(__x86_64__)
    // On x86-64 glibc, the saved registers sit in gregs, indexed by the REG_ constants.
    const greg_t* g = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
    struct Reg { const char* name; int index; };
    static const Reg kRegs[] = {
        {"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX},
        {"RSI", REG_RSI}, {"RDI", REG_RDI}, {"RBP", REG_RBP}, {"RSP", REG_RSP},
        {"R8 ", REG_R8},  {"R9 ", REG_R9},  {"R10", REG_R10}, {"R11", REG_R11},
        {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14}, {"R15", REG_R15},
        {"RIP", REG_RIP}, {"EFL", REG_EFL}, {"ERR", REG_ERR}, {"TRP", REG_TRAPNO},
    };
    t.Put("Registers:");
    int n = 0;
    for (const Reg& r : kRegs) {
        // Starts a new indented line before every fourth register, so the 20 registers fill five
        // lines.
        t.Put(n++ % 4 == 0 ? "\n  " : "  ").Put(r.name).Put(" ").Hex(static_cast<uint64_t>(g[r.index]));
    }
    t.Put("\n");
#else
    (void)context;
    t.Put("Registers: not recorded on this processor\n");
#endif
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    // A second thread that fails while the first writes waits for the end.
    if (g_reporting.exchange(true)) {
        for (;;)
            ::pause();
    }
    // Static, so the 4 KB stays off the alternate signal stack.
    static char buffer[4096];
    Text t(buffer, sizeof buffer);
    PutHeader(t);
    t.Put("Signal ").Dec(static_cast<uint64_t>(sig)).Put(" ").Put(SignalName(sig)).Put(", code ")
        .Int(info ? info->si_code : 0);
    // The address is added only for these four signals, where si_addr holds the faulting address.
    if (info && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL))
        t.Put(", address 0x").Hex(reinterpret_cast<uintptr_t>(info->si_addr));
    t.Put("\n");
    if (context)
        PutRegisters(t, context);
    t.Put("Call stack:\n");

    // If the log cannot be opened, the report goes to standard error instead, and no separate note
    // is printed.
    int fd = ::open(g_logFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    int out = fd >= 0 ? fd : STDERR_FILENO;
    WriteAll(out, t.data(), t.size());
    // backtrace_symbols_fd writes the frames straight to the descriptor without allocating, unlike
    // backtrace_symbols.
    static void* frames[64];
    int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, out);
    if (fd >= 0) {
        ::close(fd);
        // Reuses the report buffer, which has already been written out.
        Text note(buffer, sizeof buffer);
        note.Put("Fatal ").Put(SignalName(sig)).Put(": a report was added to ").Put(g_logFile).Put("\n");
        WriteAll(STDERR_FILENO, note.data(), note.size());
    }

    // Let the signal end the process as it would have without us.
    struct sigaction dfl {};
    // The signal being handled stays blocked while the handler runs, so the raised one waits until
    // the handler returns. It then ends the process under its default action.
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// ---------------------------------------------------------------------------

std::string Demangle(const char* name) {
    int status = 0;
    // The demangled name is allocated with malloc, so it is freed with free. A name that does not
    // demangle (status not 0) is returned as given.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "module(mangled+0x1f) [0x...]" with the name demangled.
std::string FrameText(const char* symbol) {
    std::string s = symbol;
    // In "mod(_Z1fv+0x10) [0x4]", the text between '(' and '+' is demangled. A '+' directly after
    // '(' (no name) leaves the line as it is.
    size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1)
        s = s.substr(0, open + 1) + Demangle(s.substr(open + 1, plus - open - 1).c_str()) + s.substr(plus);
    return s;
}

std::string LogFile() {
    // Falls back to the path beside the program when InstallCrashLog has not run.
    if (g_logFile[0])
        return g_logFile;
    return CrashLogPath();
}

void ShowDialog(const std::string& report) {
    TCrashDialog dialog;
    {
        std::lock_guard<std::mutex> lock(g_hookLock);
        // Copied under the lock and called outside it, so a hook may call SetCrashDialogHook
        // without deadlocking.
        dialog = g_dialog;
    }
    if (dialog) {
        // An exception thrown by the hook is swallowed, so the caller, whether a report or
        // termination, still goes on.
        try {
            dialog(report);
        } catch (...) {
        }
    }
}

void OnTerminate() {
    static std::atomic<bool> entered{false};
    // Only the first call reports; a nested or repeated terminate goes straight to abort.
    if (!entered.exchange(true)) {
        try {
            std::exception_ptr error = std::current_exception();
            std::string message = error ? "Uncaught exception: " + DescribeException(error)
                                        : std::string("The program was ended (std::terminate without an exception)");
            ShowDialog(WriteErrorReport(message));
        } catch (...) {
        }
    }
    // This report stands for the abort that follows: no second one for SIGABRT.
    struct sigaction dfl {};
    // With SIGABRT back at its default, the abort below does not run OnFatalSignal and write a
    // second report.
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGABRT, &dfl, nullptr);
    std::abort();
}

void CopyInto(char* target, size_t size, const std::string& text) {
    // Keeps one byte for the NUL; longer text is cut to size - 1 bytes.
    size_t n = std::min(size - 1, text.size());
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

std::string ProgramPath() {
    char path[4096];
    // readlink does not add a NUL, so n gives the length. Failure gives an empty path, and
    // CrashLogPath then yields "./ErrorTrace.Log".
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

} // namespace

std::string CrashLogPath() {
    std::string exe = ProgramPath();
    size_t slash = exe.rfind('/');
    std::string folder = slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
    return folder + "ErrorTrace.Log";
}

void InstallCrashLog(const std::string& logFile) {
    CopyInto(g_program, sizeof g_program, ProgramPath());
    CopyInto(g_logFile, sizeof g_logFile, logFile.empty() ? CrashLogPath() : logFile);

    // backtrace() loads its unwinder on first use, which may allocate: do it
    // now, not first in a signal handler.
    void* warm[4];
    ::backtrace(warm, 4);

    // A stack overflow leaves no stack for the handler: give it its own.
    static char* altStack = nullptr;
    if (!altStack) {
        // sysconf may return -1, so the result is clamped at 0; 64 KB is added for the handler's
        // own calls.
        size_t size = static_cast<size_t>(std::max<long>(::sysconf(_SC_SIGSTKSZ), 0)) + 64 * 1024;
        altStack = new char[size];
        stack_t ss {};
        ss.ss_sp = altStack;
        ss.ss_size = size;
        ::sigaltstack(&ss, nullptr);
    }

    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    // SA_SIGINFO passes siginfo and the register context to the three-argument handler. SA_ONSTACK
    // runs it on the alternate stack.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        ::sigaction(sig, &sa, nullptr);
    // Uncaught exceptions and direct calls to std::terminate reach OnTerminate.
    std::set_terminate(OnTerminate);
}

void SetCrashDialogHook(TCrashDialog dialog) {
    std::lock_guard<std::mutex> lock(g_hookLock);
    g_dialog = std::move(dialog);
}

std::string DescribeException(std::exception_ptr error) {
    if (!error)
        return "no exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // typeid of the reference gives the dynamic type, so a derived exception is named by its
        // own class.
        return Demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        // An exception that is not derived from std::exception has no what(), so only its type
        // name is reported.
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? Demangle(type->name()) : std::string("unknown exception");
    }
}

std::string WriteErrorReport(const std::string& message) {
    char head[1024];
    Text t(head, sizeof head);
    // Allows a report before InstallCrashLog: the header still names the program.
    if (!g_program[0])
        CopyInto(g_program, sizeof g_program, ProgramPath());
    PutHeader(t);
    std::string report(t.data(), t.size());
    report += message + "\nCall stack:\n";
    void* frames[64];
    int count = ::backtrace(frames, 64);
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
    for (int i = 1; i < count; ++i)  // frame 0 is this function
        report += (symbols ? FrameText(symbols.get()[i]) : std::string("?")) + "\n";

    std::string file = LogFile();
    // Appends, so that earlier reports stay in the file; if the file cannot be opened, the report
    // goes to standard error.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        WriteAll(fd, report.data(), report.size());
        ::close(fd);
    } else {
        WriteAll(STDERR_FILENO, report.data(), report.size());
    }
    return report;
}

void ReportException(std::exception_ptr error) {
    // The report is written to the log before any dialog sees it.
    ShowDialog(WriteErrorReport("Exception: " + DescribeException(error)));
}
