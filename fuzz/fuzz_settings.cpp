// Settings input: any bytes as the settings file (read whole, by section and
// at opening), JSON texts read back as they were written, and, for one input
// in eight, the rest of the input given to configSet.
#include <fstream>

#include "frame/json_file.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData)
{
    evsfuzz::init();
    const std::string strText = evsfuzz::text(pData, cbData);
    Json::Value jParsed;
    if (evs::jsonFromText(jParsed, strText)) {
        // What was read is written and read back as the same value.
        Json::Value jAgain;
        if (!evs::jsonFromText(jAgain, evs::jsonToString(jParsed)) || !(jAgain == jParsed)) {
            abort();
        }
    }

    const std::string strPath = evsfuzz::root() + EVORN_SCHEDULER_CONFIG_PATH;
    {
        std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
        out << strText;
    }
    Json::Value jNull, jAll, jConfig;
    configGet(jNull, jAll);
    Json::Value jWant(Json::objectValue);
    jWant["type"] = "evornscheduler";
    Json::Value jSection;
    configGet(jWant, jSection);
    recConfigGet(jConfig);

    if (cbData > 0 && pData[0] % 8 == 0) {
        Json::Value jIn;
        if (evs::jsonFromText(jIn, strText.substr(1)) && configSet(jIn) == 0) {
            // A section set is the section read.
            Json::Value jType(Json::objectValue);
            jType["type"] = jIn["type"];
            Json::Value jOut;
            if (configGet(jType, jOut) != 1 || !(jOut == jIn)) {
                abort();
            }
        }
    }
    return 0;
}
