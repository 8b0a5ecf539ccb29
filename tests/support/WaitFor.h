#pragma once
// Waiting with a time budget: a test that could hang fails on its budget
// instead of stalling CI.
#include <chrono>
#include <functional>

namespace testsupport {

// Polls `condition` (every millisecond or so, calling `pump` first when given,
// e.g. to drain the main-thread call queue) until it holds or `budget` runs out.
// Returns whether it held.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds budget = std::chrono::seconds(10),
             const std::function<void()>& pump = {});

} // namespace testsupport
