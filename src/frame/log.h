// Log lines and the check convention.
//
// Every source file names its unit before using the macros:
//   static constexpr const char* kLogUnit = "util";   // or "evornscheduler_lib"
//
// EVS_CHECK(cond, ret)            cond true is the fault: check line quoting
//                                 the condition's source text, then return ret
// EVS_CHECK_AS(cond, text, ret)   the same, quoting text (where the logged text
//                                 is fixed and differs from the C++ spelling)
// EVS_FAILED(cond), EVS_FAILED_AS(cond, text)
//                                 the check line as an expression: true (after
//                                 logging) when cond holds, for checks that do
//                                 not end the operation at once
// EVS_DIAG(fmt, ...)              diagnostic line, only with blDebugOutput
// EVS_ERROR(fmt, ...)             error line, always
// EVS_LOCATED(fmt, ...)           located error line (check layout), always
//
// Lines go to standard output when blLogToStdout is set, else to syslog at
// priority 3. What an operation holds is released by RAII on every way out;
// trailer lines that follow a failed check use OnFailure.
#ifndef EVS_FRAME_LOG_H
#define EVS_FRAME_LOG_H

#include <functional>
#include <utility>

#include "evornscheduler.h"

namespace evs {

void logCheck(const char* szUnit, int iLine, const char* szCondition);
void logLocated(const char* szUnit, int iLine, const char* szFormat, ...)
    __attribute__((format(printf, 3, 4)));
void logMessage(const char* szUnit, int iLine, const char* szFormat, ...)
    __attribute__((format(printf, 3, 4)));
// How many check and located error lines this thread has written: the
// boundary gives a failure that wrote none a check line of its own.
unsigned long failureLinesWritten();

// Runs its action when the scope is left without dismiss(): the trailer line
// ("jTask=%s", "error, jRecParam=%s", ...) that every failure of an operation
// writes after its check line.
class OnFailure {
public:
    explicit OnFailure(std::function<void()> fn) : m_fn(std::move(fn)) {}
    ~OnFailure()
    {
        if (m_fn) {
            m_fn();
        }
    }
    void dismiss() { m_fn = nullptr; }
    OnFailure(const OnFailure&) = delete;
    OnFailure& operator=(const OnFailure&) = delete;

private:
    std::function<void()> m_fn;
};

// The same mechanism for what runs on every way out of a scope.
using AtScopeExit = OnFailure;

}  // namespace evs

#define EVS_FAILED_AS(cond, text) ((cond) ? (::evs::logCheck(kLogUnit, __LINE__, (text)), true) : false)
#define EVS_FAILED(cond) EVS_FAILED_AS(cond, #cond)
#define EVS_CHECK_AS(cond, text, ret) \
    do {                              \
        if (EVS_FAILED_AS(cond, text)) { \
            return ret;               \
        }                             \
    } while (0)
#define EVS_CHECK(cond, ret) EVS_CHECK_AS(cond, #cond, ret)

#define EVS_DIAG(...)                                         \
    do {                                                      \
        if (blDebugOutput) {                                  \
            ::evs::logMessage(kLogUnit, __LINE__, __VA_ARGS__); \
        }                                                     \
    } while (0)
#define EVS_ERROR(...) ::evs::logMessage(kLogUnit, __LINE__, __VA_ARGS__)
#define EVS_LOCATED(...) ::evs::logLocated(kLogUnit, __LINE__, __VA_ARGS__)

#endif
