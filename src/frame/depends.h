// Dependency texts (depend_on_task): the one reader of the names they hold.
//
// From the current position the next "[" is found, from that "[" the next
// "]"; the name is the text strictly between them (it may be empty, and it
// may hold a "[": "[a[b]" names "a[b"); the search goes on after that "]".
// Text outside bracket pairs is ignored. A "[" without a later "]" is
// malformed. Header-only and free of the library's logging, so that the
// host library can read dependency texts exactly as the engine does.
#ifndef EVS_FRAME_DEPENDS_H
#define EVS_FRAME_DEPENDS_H

#include <string>
#include <string_view>
#include <vector>

namespace evs {

enum class DependWalk {
    Done,          // every name was visited
    Stopped,       // the visitor answered false
    Unterminated,  // a "[" without its "]" (names before it were visited)
};

// Calls fnVisit(std::string_view name) for each name in order; it answers
// true to go on.
template <class Visit>
DependWalk walkDependNames(std::string_view strText, Visit&& fnVisit)
{
    std::string_view::size_type posEnd = 0;
    for (;;) {
        const std::string_view::size_type posStart = strText.find('[', posEnd);
        if (posStart == std::string_view::npos) {
            return DependWalk::Done;
        }
        posEnd = strText.find(']', posStart);
        if (posEnd == std::string_view::npos) {
            return DependWalk::Unterminated;
        }
        if (!fnVisit(strText.substr(posStart + 1, posEnd - posStart - 1))) {
            return DependWalk::Stopped;
        }
    }
}

// The names in order, appended to vecOut; false for a malformed text (the
// names before the unterminated "[" are appended all the same).
inline bool dependNames(std::string_view strText, std::vector<std::string>& vecOut)
{
    return walkDependNames(strText, [&](std::string_view strName) {
               vecOut.emplace_back(strName);
               return true;
           }) != DependWalk::Unterminated;
}

}  // namespace evs

#endif
