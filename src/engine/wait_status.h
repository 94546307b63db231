// How a wait status reads as a run's end, in the Linux encoding and tested
// in the order WIFEXITED, WIFSIGNALED, WIFSTOPPED, WIFCONTINUED read it.
// Shared by the library's exit information and the run helper, which writes
// that information without the JSON library.
#ifndef EVS_ENGINE_WAIT_STATUS_H
#define EVS_ENGINE_WAIT_STATUS_H

namespace evs {

struct WaitEnd {
    const char* szType = nullptr;  // "normal", "by_signal", "stop", "continue"; null: not a status
    bool blHasCode = false;        // "continue" has no code
    int iCode = 0;
};

inline WaitEnd readWaitStatus(int iStatus)
{
    const int iLow7 = iStatus & 0x7f;
    const int iHigh = (iStatus >> 8) & 0xff;
    if (iLow7 == 0) {
        return {"normal", true, iHigh};
    }
    if (iLow7 != 0x7f) {
        return {"by_signal", true, iLow7};
    }
    if ((iStatus & 0xff) == 0x7f) {
        return {"stop", true, iHigh};
    }
    if (iStatus == 0xffff) {
        return {"continue", false, 0};
    }
    return {};
}

}  // namespace evs

#endif
