// How stored records are shown as JSON (present.cpp): the task writer the
// task routes answer with, and results as every route that lists them shows
// them.
#ifndef EVS_WEB_PRESENT_H
#define EVS_WEB_PRESENT_H

#include "http.h"

#include <evs_host/schedules.h>

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

namespace web {

// Owner names by uid, looked up once per answer.
class OwnerNames {
public:
    const std::string& operator()(Json::Int64 iUid);

private:
    std::map<Json::Int64, std::string> m_mapNames;
};

// Stored times as text, as the presentation hooks show them.
void presentTimes(Json::Value& jRec);

// A stored task in its presentation form (as taskPostAction makes it: the
// owner named, times as text) plus the fields the page shows, written
// straight out as JSON: each owner's name is looked up once per answer (a
// lookup per record reads the user database a thousand times for a thousand
// tasks), and no document is built for it. With pEvents, its next run too.
void appendTask(std::string& strOut, const Json::Value& jTask, OwnerNames& names,
                const std::vector<evs_host::EventView>* pEvents = nullptr);
// One task as the answer.
void sendTask(http::Response& res, const Json::Value& jTask, int iStatus = 200);

// A stored result as the API shows it: times in words, exit and outcome.
Json::Value presentResult(const Json::Value& jStored);

}  // namespace web

#endif
