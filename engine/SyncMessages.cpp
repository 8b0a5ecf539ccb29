/*
 * Builds the translated status-line message for a failed run. The int and task overloads both end
 * in the TSyncResult switch, but a task with a RefusedManifest sentence returns that sentence
 * unchanged. Most cases wrap info between translated pieces.
 */
#include "engine/SyncMessages.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/Synchro.h"
#include "l10n/Literals.h"

namespace {

// A byte count as the message shows it: "12.3 MB" (MB of 1,048,576 bytes).
std::string Megabytes(const std::string& bytes) {
    char buf[64];
    // strtod reads the leading number, so "5242880" gives 5242880 / 1048576 = 5.0, shown as "5.0
    // MB"; text that is not a number reads as 0, giving "0.0 MB".
    std::snprintf(buf, sizeof buf, "%.1f MB", std::strtod(bytes.c_str(), nullptr) / 1048576.0);
    return buf;
}

}  // namespace

std::string SyncErrorMessage(int code, const std::string& info) {
    return SyncErrorMessage(static_cast<TSyncResult>(code), info);
}

std::string SyncErrorMessage(const TSyncTask& task) {
    return task.RefusedManifest.empty() ? SyncErrorMessage(task.ResultCode, task.ErrorInfo) : task.RefusedManifest;
}

std::string SyncErrorMessage(TSyncResult code, const std::string& info) {
    switch (code) {
    case TSyncResult::IndexUnreadable:
        return GetLiteral(LitCorvane15);
    case TSyncResult::WriteFailed:
        return GetLiteral(LitCorvane16) + info + ").";
    case TSyncResult::CorruptFile:
        return GetLiteral(LitCorvane17) + info + ").";
    case TSyncResult::CabinetFailed:
        return GetLiteral(LitCorvane18) + info + GetLiteral(LitCorvane19);
    case TSyncResult::Stopped:
        return GetLiteral(LitCorvane20);
    case TSyncResult::DownloadFailed:
        return GetLiteral(LitCorvane21) + info + ").";
    case TSyncResult::ManifestRefused:
        return GetLiteral(LitTrust3) + info + ").";
    case TSyncResult::NoDiskSpace: {
        // The folder, the bytes needed and the bytes free, tab-separated.
        std::vector<std::string> part;
        size_t start = 0;
        // Each tab ends one field; whatever follows the last tab becomes the final field on the
        // next line.
        for (size_t tab; (tab = info.find('\t', start)) != std::string::npos; start = tab + 1)
            part.push_back(info.substr(start, tab - start));
        part.push_back(info.substr(start));
        // Pads to three fields, or drops extras, so indexing part[2] stays in range: "data\t100"
        // gives ["data", "100", ""].
        part.resize(3);
        return GetLiteral(LitSpace1) + part[0] + GetLiteral(LitSpace2) + Megabytes(part[1]) + GetLiteral(LitSpace3) +
               Megabytes(part[2]) + ").";
    }
    default:
        return std::string();
    }
}
