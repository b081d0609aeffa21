// Forked children in tests: the sanitizer builds that cannot run them, and
// a bounded wait for a child's end.
#ifndef RUXO_TESTS_FORK_SUPPORT_H
#define RUXO_TESTS_FORK_SUPPORT_H

#include "ruxo.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <chrono>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Forks run in the normal build only. ThreadSanitizer refuses the threads a
// forked child starts; this toolchain's AddressSanitizer allocator is not
// fork-safe (a lock held by another thread at the fork stays held in the
// child, seen as a hang in the child's leak check).
#if defined(__SANITIZE_THREAD__)
#define SKIP_FORKS_UNDER_SANITIZERS() GTEST_SKIP() << "ThreadSanitizer refuses a forked child's threads"
#elif defined(__SANITIZE_ADDRESS__)
#define SKIP_FORKS_UNDER_SANITIZERS() GTEST_SKIP() << "AddressSanitizer's allocator deadlocks in a forked child"
#else
#define SKIP_FORKS_UNDER_SANITIZERS() (void)0
#endif

// Waits up to 'seconds' for the child to end (status set); false, with the
// child killed, when it did not.
inline bool ChildEnded(pid_t child, int seconds, int &status)
{
    for (int k = 0; k < seconds * 100; k++) {
        if (waitpid(child, &status, WNOHANG) == child)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

// The exit code of a child that ended within 'seconds'; -1 for one that
// hung (killed) or died of a signal.
inline int ChildExitCode(pid_t child, int seconds)
{
    int status = 0;
    if (!ChildEnded(child, seconds, status) || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// In a child forked from a process with the library open: true when the
// input calls refuse the parent's descriptor and ports with their message.
inline bool RefusedTheParentsInput()
{
    testing::internal::CaptureStderr();
    bool refused = ruxoGetInputDescriptor() == ruxoErr && ruxoWaitForInput(0) == ruxoErr;
    ruxoFlushInput();
    std::string text = testing::internal::GetCapturedStderr();
    const std::string tail = ": the library was opened by the parent process; call ruxoOpen in "
                             "this process first\n";
    return refused && text == "Error: ruxoGetInputDescriptor" + tail +
                                  "Error: ruxoWaitForInput" + tail + "Error: ruxoFlushInput" + tail;
}

#endif
