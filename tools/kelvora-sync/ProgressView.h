#pragma once
// What kelvora-sync shows while a pass runs: one live line on a terminal,
// plain lines otherwise, nothing but failures when quiet.
#include <chrono>
#include <string>

class TSyncTask;

class TProgressView {
public:
    enum TMode { Live, Lines, Quiet };
    explicit TProgressView(TMode mode) : mode_(mode) {}

    void BeginPass(const std::string& source, const std::string& dest);
    // Main thread, from the task's notification (the task's counters and
    // IndexFailure() are consistent during the call); kind is the number of
    // a TSyncEvent.
    void Notify(TSyncTask* task, int kind, const std::string& text, int arg1, int arg2);
    void EndPass();

    // "42%  1,234 of 5,678 KBytes  1 h 5 min left  " for the given figures
    // (the parts without figures left out).
    static std::string StatusLine(int percent, long long doneBytes, long long totalBytes, int hours, int minutes);
    // Text from the site (names, messages) as it may go to a terminal: a
    // control character (C0, DEL, or C1 in UTF-8) is shown as "?", so that a
    // name cannot move the cursor, retitle the window or fake a line.
    static std::string Printable(const std::string& text);
    // The first `columns` characters of UTF-8 text (never half of one).
    static std::string FirstColumns(const std::string& text, size_t columns);

private:
    void Draw(bool force);

    TMode mode_;
    int percent_ = 0;
    long long done_ = 0, total_ = 0;
    int hours_ = 0, minutes_ = 0;
    std::string current_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
};
