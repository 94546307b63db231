// STUB: replaced by the real implementation.
#include "vorn/localized.h"
Json::Value LocalizedStringParser::ParseTexts(const std::string&) { return Json::Value(Json::objectValue); }
