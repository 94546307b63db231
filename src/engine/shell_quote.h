// One shell word for any text: single-quoted, each single quote inside
// written as a closing quote, an escaped quote and an opening quote.
#ifndef EVS_ENGINE_SHELL_QUOTE_H
#define EVS_ENGINE_SHELL_QUOTE_H

#include <string>

namespace evs {

inline std::string shellQuote(const std::string& strText)
{
    std::string strWord = "'";
    for (char c : strText) {
        if (c == '\'') {
            strWord += "'\\''";
        } else {
            strWord += c;
        }
    }
    strWord += "'";
    return strWord;
}

}  // namespace evs

#endif
