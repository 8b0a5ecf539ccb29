#pragma once
// The status-line message for a failed synchronisation run, shared by the
// installer window and kelvora-sync so that both say the same thing.
#include <string>

// The translated message for a run's result code (1 to 7; 7: a downloaded
// file did not match the site's signed manifest) with the task's
// ErrorInfo worked in where the message names a file or address; empty for
// any other code (the window then keeps its status text). Any thread.
std::string SyncErrorMessage(int code, const std::string& info);
