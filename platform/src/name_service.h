// What the name service switch says of the password database.
#ifndef VORN_PLATFORM_NAME_SERVICE_H
#define VORN_PLATFORM_NAME_SERVICE_H

#include <string>

namespace vorn {

// Whether a text of nsswitch.conf sends the password database's lookups to
// the "files" service first, with its usual action (an entry found there is
// the answer). False for any other service first, an action after "files",
// no passwd line or more than one: then another service may answer.
bool passwdServedByFilesFirst(const std::string& strNsswitch);

}  // namespace vorn

#endif
