// The calls of the engine as the store holds them: grouped by trigger and
// fire time, counted by the index of calls, newest first.
#include "evs_host/calls.h"

#include <set>
#include <utility>

#include "frame/sqlite_holders.h"

namespace evs_host {

namespace {

// Rows a page of the list may walk at most: a page of calls of a few
// results each needs a few hundred; a call of very many results ends the
// page early rather than making it cost more.
constexpr long long kMaxWalk = 20000;

// Call it straight after the failing SQLite call: sqlite3_errmsg describes the connection's most
// recent call, so another one in between could replace the message.
[[noreturn]] void unreadable(sqlite3* pDb)
{
    throw HostError(Fault::Store, std::string("cannot list the calls: ") + sqlite3_errmsg(pDb));
}

// When preparing fails, SQLite leaves pRaw null, so throwing before the holder is built leaks
// nothing.
evs::Statement prepare(const Store& store, const std::string& strSql)
{
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(store.db(), strSql.c_str(), -1, &pRaw, nullptr) != SQLITE_OK) {
        unreadable(store.db());
    }
    return evs::Statement(pRaw);
}

// Fits statements that use ?1 for the trigger and ?2 for the fire time. SQLITE_TRANSIENT makes
// SQLite copy the text, so a temporary string may be passed.
void bindCall(sqlite3_stmt* pRaw, const std::string& strTrigger, long long llFireTime)
{
    sqlite3_bind_text(pRaw, 1, strTrigger.data(), static_cast<int>(strTrigger.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(pRaw, 2, llFireTime);
}

// A NULL column gives "". The text is fetched before its byte count, so the count is that of the
// UTF-8 form just returned.
std::string columnText(sqlite3_stmt* pStmt, int iColumn)
{
    const unsigned char* psz = sqlite3_column_text(pStmt, iColumn);
    return psz ? std::string(reinterpret_cast<const char*>(psz), sqlite3_column_bytes(pStmt, iColumn)) : std::string();
}

std::string plural(size_t n, const char* szWord)
{
    return std::to_string(n) + " " + szWord;
}

}  // namespace

// The order of the tests decides: one failed and one running result give "running", since the call
// can still change. With no results the answer is "nothing ran", even if nNotStarted is above 0.
std::string callState(const CallCounts& counts)
{
    if (counts.nRunning > 0) {
        return "running";
    }
    if (counts.nResults == 0) {
        return "nothing ran";
    }
    if (counts.nFailed > 0 || counts.nNotStarted > 0) {
        return "failed";
    }
    return "succeeded";
}

// Zero counts are left out: 2 succeeded, 0 failed and 1 running give "2 succeeded, 1 running".
std::string callText(const CallCounts& counts)
{
    std::string strOut;
    auto add = [&strOut](size_t n, const char* szWord) {
        if (n > 0) {
            strOut += (strOut.empty() ? "" : ", ") + plural(n, szWord);
        }
    };
    add(counts.nSucceeded, "succeeded");
    add(counts.nFailed, "failed");
    add(counts.nRunning, "running");
    // Tested before the cast, because a value below zero would turn into a huge size_t.
    if (counts.nNotStarted > 0) {
        add(static_cast<size_t>(counts.nNotStarted), "not started");
    }
    return strOut.empty() ? "nothing ran" : strOut;
}

// Counts one call in a single aggregate query. On false, call has still been reset and holds only
// the trigger and fire time; nNotStarted is not filled in here.
bool callOf(const Store& store, const std::string& strTrigger, long long llFireTime, Call& call)
{
    const evs::Statement stmt = prepare(
        store, std::string("SELECT count(*), min(result_id), max(result_id), sum(typeof(stop_time) <> 'integer'), "
                           "sum(") + kFailedCondition + "), min(start_time), max(stop_time) FROM task_result "
                           "WHERE trigger_event = ?1 AND event_fire_time = ?2");
    sqlite3_stmt* pRaw = stmt.get();
    bindCall(pRaw, strTrigger, llFireTime);
    // An aggregate without GROUP BY yields one row even when nothing matches, so a missing row is
    // an error and an unknown call shows as a count of 0.
    if (sqlite3_step(pRaw) != SQLITE_ROW) {
        unreadable(store.db());
    }
    call = Call();
    call.strTrigger = strTrigger;
    call.llFireTime = llFireTime;
    call.counts.nResults = static_cast<size_t>(sqlite3_column_int64(pRaw, 0));
    if (call.counts.nResults == 0) {
        return false;
    }
    call.llFirstId = sqlite3_column_int64(pRaw, 1);
    call.llLastId = sqlite3_column_int64(pRaw, 2);
    call.counts.nRunning = static_cast<size_t>(sqlite3_column_int64(pRaw, 3));
    call.counts.nFailed = static_cast<size_t>(sqlite3_column_int64(pRaw, 4));
    // Open and failed runs must not overlap, or this unsigned subtraction takes too much away: 5
    // results with 1 running and 1 failed leave 3.
    call.counts.nSucceeded = call.counts.nResults - call.counts.nRunning - call.counts.nFailed;
    call.llFirstStart = sqlite3_column_int64(pRaw, 5);
    call.llLastStop = sqlite3_column_int64(pRaw, 6);
    return true;
}

// Walks results from the newest id down and adds a call at its first appearance, so calls are
// ordered by their newest result. With ids 10 (A), 9 (B), 8 (A), 7 (C) and a limit of 2, the first
// page is A, B; with llBefore 9, A is met again at 8 but dropped because its newest id is 10, and
// C follows.
std::vector<Call> listCalls(const Store& store, long long llBefore, size_t nLimit)
{
    std::vector<Call> vecOut;
    const evs::Statement stmt = prepare(
        store, llBefore > 0 ? "SELECT trigger_event, event_fire_time FROM task_result WHERE result_id < ?1 "
                              "ORDER BY result_id DESC"
                            : "SELECT trigger_event, event_fire_time FROM task_result ORDER BY result_id DESC");
    sqlite3_stmt* pRaw = stmt.get();
    // Without a bound the statement has no ?1; the bind then fails with SQLITE_RANGE, which is
    // ignored.
    sqlite3_bind_int64(pRaw, 1, llBefore);
    std::set<std::pair<std::string, long long>> seen;
    int iStep = SQLITE_DONE;
    for (long long llWalked = 0; vecOut.size() < nLimit && llWalked < kMaxWalk; ++llWalked) {
        if ((iStep = sqlite3_step(pRaw)) != SQLITE_ROW) {
            break;
        }
        auto key = std::make_pair(columnText(pRaw, 0), static_cast<long long>(sqlite3_column_int64(pRaw, 1)));
        // Calls that get dropped are remembered too, so callOf runs once per distinct call, not
        // once per row.
        if (!seen.insert(key).second) {
            continue;
        }
        Call call;
        // A call whose newest result lies past the bound was on an earlier page.
        if (callOf(store, key.first, key.second, call) && (llBefore == 0 || call.llLastId < llBefore)) {
            vecOut.push_back(std::move(call));
        }
    }
    // SQLITE_ROW here means the limit or the walk bound ended the loop; SQLITE_DONE means the rows
    // ran out, or that nothing was stepped because nLimit is 0.
    if (iStep != SQLITE_ROW && iStep != SQLITE_DONE) {
        unreadable(store.db());
    }
    return vecOut;
}

// Finds the whole call from any one of its results. Lines are appended to vecLines, which is not
// cleared first, in ascending id order, unlike the newest-first lists.
bool findCall(const Store& store, long long llResultId, Call& call, std::vector<ResultLine>& vecLines)
{
    const evs::Statement one =
        prepare(store, "SELECT trigger_event, event_fire_time FROM task_result WHERE result_id = ?1");
    sqlite3_bind_int64(one.get(), 1, llResultId);
    const int iStep = sqlite3_step(one.get());
    if (iStep == SQLITE_DONE) {
        return false;
    }
    if (iStep != SQLITE_ROW) {
        unreadable(store.db());
    }
    // The first statement still stands on its row, which keeps its read transaction open, so the
    // counts and the lines read below are not split by another connection's commit.
    if (!callOf(store, columnText(one.get(), 0), sqlite3_column_int64(one.get(), 1), call)) {
        return false;
    }
    const evs::Statement all = prepare(store, std::string("SELECT ") + kResultLineColumns +
                                                  " FROM task_result WHERE trigger_event = ?1 AND event_fire_time = ?2"
                                                  " ORDER BY result_id");
    bindCall(all.get(), call.strTrigger, call.llFireTime);
    ResultLineReader reader;
    int iRow;
    while ((iRow = sqlite3_step(all.get())) == SQLITE_ROW) {
        vecLines.push_back(reader.line(all.get()));
    }
    if (iRow != SQLITE_DONE) {
        unreadable(store.db());
    }
    return true;
}

}  // namespace evs_host
