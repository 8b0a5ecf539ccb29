#pragma once
// The status-line message for a failed synchronisation run, shared by the
// installer window and kelvora-sync so that both say the same thing.
#include <string>

#include "engine/SyncEvents.h"

// The translated message for a run's result code (1 to 8; 7: a downloaded
// file did not match the site's signed manifest; 8: not enough free disk
// space for a folder's downloads, ErrorInfo holding the folder, the bytes
// needed and the bytes free, tab-separated) with the task's
// ErrorInfo worked in where the message names a file or address; empty for
// any other code (the window then keeps its status text). Any thread.
std::string SyncErrorMessage(TSyncResult code, const std::string& info);
// The same for a result's number (ResultCode, a front end's exit status).
std::string SyncErrorMessage(int code, const std::string& info);

class TSyncTask;
// The message for a task that ended with an error: the refused manifest's
// own sentence when the site's manifest was refused (RefusedManifest), else
// the message for its ResultCode and ErrorInfo.
std::string SyncErrorMessage(const TSyncTask& task);
