// The presentation conversions on any JSON document, and the owner's round
// trip through its named form.
#include <cstring>

#include "frame/json_file.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData)
{
    evsfuzz::init();
    if (cbData >= 8) {
        int64_t llOwner;
        memcpy(&llOwner, pData, sizeof llOwner);
        Json::Value jRec(Json::objectValue);
        jRec["owner"] = Json::Int64(llOwner);
        if (objectChangeFormatOwner(jRec, true) == 0) {
            // What is shown converts back to the same owner.
            if (objectChangeFormatOwner(jRec, false) != 0 || jRec["owner"] != Json::Value(Json::Int64(llOwner))) {
                abort();
            }
        }
    }
    Json::Value jDoc;
    if (!evs::jsonFromText(jDoc, evsfuzz::text(pData, cbData))) {
        return 0;
    }
    for (int iAction = 0; iAction < 6; ++iAction) {
        Json::Value jCopy = jDoc;
        switch (iAction) {
        case 0: taskPreAction(jCopy); break;
        case 1: taskPostAction(jCopy); break;
        case 2: resultPostAction(jCopy); break;
        case 3: objectChangeTimeStamp(jCopy, true); break;
        case 4: objectChangeFormatOwner(jCopy, true); break;
        default: objectChangeFormatOwner(jCopy, false); break;
        }
    }
    return 0;
}
