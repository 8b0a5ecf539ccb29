#include "tools/kelvora-sync/ProgressView.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "engine/Synchro.h"
#include "l10n/NumberFormat.h"

std::string TProgressView::StatusLine(int percent, long long doneBytes, long long totalBytes, int hours,
                                      int minutes) {
    // A site whose files are bigger than its index says would take the
    // figure past 100.
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%%  ", percent < 0 ? 0 : percent > 100 ? 100 : percent);
    std::string line = pct;
    if (totalBytes > 0)
        line += FormatThousands(doneBytes / 1024, ",") + " of " + FormatThousands(totalBytes / 1024, ",") + " KBytes  ";
    if (hours > 0 || minutes > 0) {
        if (hours > 0)
            line += std::to_string(hours) + " h ";
        if (minutes > 0)
            line += std::to_string(minutes) + " min ";
        line += "left  ";
    }
    return line;
}

namespace {

// The length of a character at text[i] that reorders what follows it on the
// screen (the marks and the embeddings, overrides and isolates of
// bidirectional text), or 0: a name holding one can show as another
// ("invoice<RLO>txt.exe" as "invoiceexe.txt").
size_t BidiControlAt(const std::string& text, size_t i) {
    auto at = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
    if (at(i) == 0xD8 && at(i + 1) == 0x9C)
        return 2;  // U+061C
    if (at(i) != 0xE2)
        return 0;
    const unsigned b = at(i + 1), c = at(i + 2);
    if (b == 0x80 && (c == 0x8E || c == 0x8F || (c >= 0xAA && c <= 0xAE)))
        return 3;  // U+200E, U+200F, U+202A to U+202E
    if (b == 0x81 && c >= 0xA6 && c <= 0xA9)
        return 3;  // U+2066 to U+2069
    return 0;
}

}  // namespace

std::string TProgressView::Printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';
            ++i;
        } else if (size_t n = BidiControlAt(text, i)) {
            out += '?';
            i += n - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string TProgressView::FirstColumns(const std::string& text, size_t columns) {
    size_t at = 0, seen = 0;
    for (; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            continue;  // within a character
        if (seen++ == columns)
            break;
    }
    return text.substr(0, at);
}

void TProgressView::BeginPass(const std::string& source, const std::string& dest) {
    percent_ = 0;
    done_ = total_ = 0;
    hours_ = minutes_ = 0;
    current_.clear();
    if (mode_ != Quiet)
        std::printf("kelvora-sync: %s -> %s\n", Printable(source).c_str(), Printable(dest).c_str());
    std::fflush(stdout);
}

void TProgressView::Notify(TSyncTask* task, int kind, const std::string& text, int arg1, int arg2) {
    (void)arg1;
    const auto event = static_cast<TSyncEvent>(kind);
    if (event != TSyncEvent::ItemDone)
        percent_ = arg2;
    done_ = task->DoneBytes;
    total_ = task->TotalBytes;
    hours_ = task->HoursLeft;
    minutes_ = task->MinutesLeft;
    if (mode_ == Quiet)
        return;
    if (mode_ == Lines) {
        // Items downloaded and folders whose index files did not arrive.
        if (event == TSyncEvent::ItemDone || task->IndexFailure())
            std::printf("%s\n", Printable(text).c_str());
        return;
    }
    if (event == TSyncEvent::Progress || (event == TSyncEvent::Cabinet && !text.empty()))
        current_ = Printable(text);
    else if (event == TSyncEvent::ItemDone)
        current_ = "";
    Draw(event == TSyncEvent::RunEnded);
}

void TProgressView::Draw(bool force) {
    auto now = std::chrono::steady_clock::now();
    // A terminal redrawn on every block would cost more than the download.
    if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100))
        return;
    lastDraw_ = now;
    drawn_ = true;
    std::string line = StatusLine(percent_, done_, total_, hours_, minutes_) + current_;
    struct winsize ws {};
    size_t width = 80;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
        width = ws.ws_col;
    line = FirstColumns(line, width - 1);
    std::printf("\r\033[K%s", line.c_str());
    std::fflush(stdout);
}

void TProgressView::EndPass() {
    if (mode_ == Live && drawn_) {
        std::printf("\n");
        std::fflush(stdout);
    }
    drawn_ = false;
}
