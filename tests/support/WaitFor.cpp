/*
 * Runs the pump first, then checks the condition, about once a millisecond. With a zero budget the
 * condition is still checked once.
 */
#include "tests/support/WaitFor.h"

#include <thread>

namespace testsupport {

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds budget,
             const std::function<void()>& pump) {
    auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        if (pump)
            pump();
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace testsupport
