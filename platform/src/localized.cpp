// UI texts of one language from DIR/strings, an INI file:
//   [section]
//   key="value"
// Lines starting with ';' or '#' are comments; malformed lines are skipped.
#include "vorn/localized.h"

#include <fstream>

#include "text.h"

using vorn::trim;

// Builds a two-level JSON object, section name to key to string, in which the last well-formed
// header decides where a key lands. A file that cannot be opened gives an empty object.
Json::Value LocalizedStringParser::ParseTexts(const std::string& strLangDir)
{
    Json::Value jTexts(Json::objectValue);
    std::ifstream in(strLangDir + "/strings");
    if (!in) {
        return jTexts;
    }
    std::string strSection;
    bool blInSection = false;  // keys before the first section are dropped
    for (std::string strLine; std::getline(in, strLine);) {
        strLine = trim(strLine);
        if (strLine.empty() || strLine[0] == ';' || strLine[0] == '#') {
            continue;
        }
        if (strLine.front() == '[') {
            if (strLine.back() == ']') {
                strSection = trim(strLine.substr(1, strLine.size() - 2));
                blInSection = true;
                // A section that appears twice is merged: resetting it here would lose its earlier
                // keys.
                if (!jTexts.isMember(strSection)) {
                    jTexts[strSection] = Json::Value(Json::objectValue);
                }
            }
            continue;
        }
        // The first '=' splits, so a=b=c gives key a and value b=c.
        const size_t posEq = strLine.find('=');
        if (!blInSection || posEq == std::string::npos) {
            continue;
        }
        const std::string strKey = trim(strLine.substr(0, posEq));
        std::string strValue = trim(strLine.substr(posEq + 1));
        // The length check keeps a lone quote from matching as both ends, which would make size()
        // - 2 wrap around.
        if (strValue.size() >= 2 && strValue.front() == '"' && strValue.back() == '"') {
            strValue = strValue.substr(1, strValue.size() - 2);
        }
        if (!strKey.empty()) {
            // A repeated key overwrites the earlier value.
            jTexts[strSection][strKey] = strValue;
        }
    }
    return jTexts;
}
