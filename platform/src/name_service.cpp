// Reading the password database's line of the name service switch.
#include "name_service.h"

#include <sstream>
#include <vector>

namespace vorn {
namespace {

// The words of a line without its comment.
std::vector<std::string> wordsOf(const std::string& strLine)
{
    std::istringstream in(strLine.substr(0, strLine.find('#')));
    std::vector<std::string> vecWords;
    for (std::string strWord; in >> strWord;) {
        vecWords.push_back(strWord);
    }
    return vecWords;
}

}  // namespace

bool passwdServedByFilesFirst(const std::string& strNsswitch)
{
    const std::string strKey = "passwd:";
    std::istringstream in(strNsswitch);
    int nLines = 0;
    bool blFilesFirst = false;
    for (std::string strLine; std::getline(in, strLine);) {
        std::vector<std::string> vecWords = wordsOf(strLine);
        if (vecWords.empty() || vecWords[0].compare(0, strKey.size(), strKey) != 0) {
            continue;
        }
        ++nLines;
        // "passwd:files" and "passwd: files" alike.
        if (vecWords[0].size() > strKey.size()) {
            vecWords[0].erase(0, strKey.size());
        } else {
            vecWords.erase(vecWords.begin());
        }
        blFilesFirst = !vecWords.empty() && vecWords[0] == "files" && (vecWords.size() < 2 || vecWords[1][0] != '[');
    }
    return nLines == 1 && blFilesFirst;
}

}  // namespace vorn
