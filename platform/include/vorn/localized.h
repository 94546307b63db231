// UI texts of one language: DIR/strings, INI form ([section], key="value").
#ifndef VORN_LOCALIZED_H
#define VORN_LOCALIZED_H

#include <json/json.h>

#include <string>

class LocalizedStringParser {
public:
    // An object of sections, each mapping keys to strings; an empty object
    // when the texts cannot be read.
    static Json::Value ParseTexts(const std::string& strLangDir);
};

#endif
