// Text helpers shared by the stand-in's readers of configuration files.
#ifndef VORN_PLATFORM_TEXT_H
#define VORN_PLATFORM_TEXT_H

#include <string>

namespace vorn {

// The text without leading and trailing blanks, tabs and line ends.
inline std::string trim(const std::string& str)
{
    const char* const kBlanks = " \t\r\n";
    const size_t posBegin = str.find_first_not_of(kBlanks);
    if (posBegin == std::string::npos) {
        return std::string();
    }
    return str.substr(posBegin, str.find_last_not_of(kBlanks) - posBegin + 1);
}

}  // namespace vorn

#endif
