// Recording the end of a run into the result and task records.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include "engine/run.h"
#include "support/lock_holder.h"
#include "support/sandbox.h"

using evstest::exists;
using evstest::parseJson;
using evstest::StdoutCapture;
using evstest::writeFile;

namespace {

// The tests share one pattern: launched() fills the store and jResult, the test puts something at
// exitFile and makes the call, and stored() reads back what reached the database. Every launched()
// call refills jResult, so a loop over cases works with the result record of its own round.
class Result : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        // GoogleTest calls only this override, so the base set-up has to be invoked by hand.
        Sandbox::SetUp();
        openStore();
        // The number in the name is the pid that launched() records, but the code under test gets
        // this path through the strExitCode_tmp key.
        exitFile = path("/tmp/evornscheduler_exit_code.4242");
    }
    // Stores the task with the given status and a launched result record of
    // pid 4242; answers the run loop's task document.
    Json::Value launched(const Json::Value& jStatus)
    {
        Json::Value jTask = task("Backup");
        jTask["status"] = jStatus;
        jTask["last_stop_time"] = 0;
        jTask["last_exit_info"] = Json::Value(Json::objectValue);
        storeTask(jTask);
        Json::Value jIn = parseJson(R"({"task_name":"Backup","start_time":100,"exit_info":{},"extra":{},"pid":4242})");
        // EXPECT is used because the ASSERT macros return without a value, which does not compile
        // in a function that returns one.
        EXPECT_GE(pApiResult->recCreate(jIn, jResult), 0);
        // Added after storeTask(), so the path is in the returned document but was not part of
        // what was handed to the store.
        jTask["strExitCode_tmp"] = exitFile;
        return jTask;
    }
    // The return code of recGetOne() is dropped: a lookup that leaves jOut untouched comes back as
    // a null value.
    Json::Value stored(VornJsonDbApi* pStore, const char* key, const Json::Value& value)
    {
        Json::Value jFilter(Json::objectValue);
        jFilter[key] = value;
        Json::Value jOut;
        pStore->recGetOne(jFilter, jOut);
        return jOut;
    }
    std::string exitFile;
    Json::Value jResult;
};

}  // namespace

TEST_F(Result, NormalEndIsRecordedInBothRecords)
{
    Json::Value jTask = launched(parseJson(R"({"running":[4242]})"));
    writeFile(exitFile, R"({"exit_type":"normal","exit_code":0})");
    ASSERT_EQ(updateTaskResultByExitStatus(jTask, pApi, pApiResult, pDb, jResult), 0);

    Json::Value jExit = parseJson(R"({"exit_type":"normal","exit_code":0})");
    EXPECT_EQ(jResult["exit_info"], jExit);
    // The stop time is chosen inside the call, so it is only checked to be positive here; the
    // checks below require both stored records to carry this same value.
    EXPECT_GT(jResult["stop_time"].asInt64(), 0);
    Json::Value jStoredResult = stored(pApiResult, "result_id", jResult["result_id"]);
    EXPECT_EQ(jStoredResult["exit_info"], jExit);
    EXPECT_EQ(jStoredResult["stop_time"], jResult["stop_time"]);
    Json::Value jStoredTask = stored(pApi, "task_name", "Backup");
    EXPECT_EQ(jStoredTask["last_exit_info"], jExit);
    EXPECT_EQ(jStoredTask["last_stop_time"], jResult["stop_time"]);
    EXPECT_EQ(jStoredTask["status"], parseJson(R"({"running":[]})"));
    // The caller's own document is updated along with the stored record, so the two agree after
    // the call.
    EXPECT_EQ(jTask["status"], parseJson(R"({"running":[]})"));
    EXPECT_FALSE(exists(exitFile));
}

TEST_F(Result, RunningListRewrites)
{
    // One launch status, the status expected in the store afterwards, and whether the log must
    // mention a removal.
    struct Case {
        const char* szStatus;
        const char* szStored;
        bool blRemoved;
    };
    // Removal takes out each occurrence of the pid and keeps the order of the rest:
    // [7,4242,8,4242,9] becomes [7,8,9]. The status is rebuilt around the running list, so "other"
    // is gone afterwards, and a null status or one without a list ends as an empty list.
    const Case cases[] = {
        {R"({"running":[7,4242,8,4242,9]})", R"({"running":[7,8,9]})", true},
        {R"({"running":[7,8]})", R"({"running":[7,8]})", false},
        {R"(null)", R"({"running":[]})", false},
        {R"({"other":1,"running":[4242]})", R"({"running":[]})", true},
        {R"({"other":1})", R"({"running":[]})", false},
    };
    for (const Case& c : cases) {
        Json::Value jFilter = parseJson(R"({"task_name":"Backup"})");
        // Each round stores a task of the same name again, so the one from the round before is
        // deleted first.
        pApi->recDelete(jFilter, false);
        Json::Value jTask = launched(parseJson(c.szStatus));
        writeFile(exitFile, R"({"exit_type":"normal","exit_code":0})");
        blDebugOutput = true;
        StdoutCapture capture;
        int iRet = updateTaskResultByExitStatus(jTask, pApi, pApiResult, pDb, jResult);
        // Switched back before ASSERT_EQ, which can leave the test early and would otherwise leave
        // the flag on.
        blDebugOutput = false;
        std::string log = capture.take();
        ASSERT_EQ(iRet, 0) << c.szStatus << log;
        EXPECT_EQ(stored(pApi, "task_name", "Backup")["status"], parseJson(c.szStored)) << c.szStatus;
        // Comparing the two booleans also demands that the message is absent when the list never
        // held the pid, as with [7,8].
        EXPECT_EQ(log.find("remove status, pid=4242") != std::string::npos, c.blRemoved) << log;
    }
}

TEST_F(Result, MissingOrLinkedExitCodeFileGivesEmptyExitInfo)
{
    for (bool blLink : {false, true}) {
        Json::Value jFilter = parseJson(R"({"task_name":"Backup"})");
        pApi->recDelete(jFilter, false);
        Json::Value jTask = launched(parseJson(R"({"running":[4242]})"));
        std::string elsewhere = root + "/planted.json";
        if (blLink) {
            // The link's target holds a valid document, so following the link would give exit code
            // 0 and fail the check for an empty exit_info.
            writeFile(elsewhere, R"({"exit_type":"normal","exit_code":0})");
            ASSERT_EQ(symlink(elsewhere.c_str(), exitFile.c_str()), 0);
        }
        StdoutCapture capture;
        // Without a usable exit code the end of the run is still recorded: the call returns 0 and
        // the pid leaves the running list.
        ASSERT_EQ(updateTaskResultByExitStatus(jTask, pApi, pApiResult, pDb, jResult), 0);
        EXPECT_NE(capture.take().find("load exit code failed, path=" + exitFile), std::string::npos);
        EXPECT_EQ(jResult["exit_info"], Json::Value(Json::objectValue));
        EXPECT_EQ(stored(pApi, "task_name", "Backup")["status"], parseJson(R"({"running":[]})"));
        EXPECT_FALSE(exists(exitFile));
    }
}

TEST_F(Result, ExitCodeFileNotMadeByTheLaunchingUserIsNotTaken)
{
    // Anyone may put something at the predictable name in /tmp.
    const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
        {"fifo", [](const std::string& strPath) { ASSERT_EQ(mkfifo(strPath.c_str(), 0666), 0); }},
        {"other user's file",
         [](const std::string& strPath) {
             writeFile(strPath, R"({"exit_type":"normal","exit_code":0})");
             // The content is valid, so only the owner sets this file apart from one that is
             // accepted. Giving a file to another user needs root privileges. A failed ASSERT here
             // leaves only the lambda, and the loop body carries on.
             ASSERT_EQ(chown(strPath.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        Json::Value jFilter = parseJson(R"({"task_name":"Backup"})");
        pApi->recDelete(jFilter, false);
        Json::Value jTask = launched(parseJson(R"({"running":[4242]})"));
        c.second(exitFile);
        StdoutCapture capture;
        alarm(30);  // a reader that blocks on the FIFO ends the test here
        ASSERT_EQ(updateTaskResultByExitStatus(jTask, pApi, pApiResult, pDb, jResult), 0) << c.first;
        // Cancels the pending alarm, whose signal would otherwise end the whole test process
        // during later work.
        alarm(0);
        EXPECT_NE(capture.take().find("load exit code failed, path=" + exitFile), std::string::npos) << c.first;
        EXPECT_EQ(jResult["exit_info"], Json::Value(Json::objectValue)) << c.first;
        EXPECT_EQ(stored(pApi, "task_name", "Backup")["last_exit_info"], Json::Value(Json::objectValue)) << c.first;
        EXPECT_EQ(stored(pApi, "task_name", "Backup")["status"], parseJson(R"({"running":[]})")) << c.first;
        // The refused entry is removed too. The next round needs that, since writing to a leftover
        // FIFO would block for want of a reader.
        EXPECT_FALSE(exists(exitFile)) << c.first;
    }
}

TEST_F(Result, FailuresStoreNothingOrOnlyTheResult)
{
    Json::Value jTask = launched(parseJson(R"({"running":[4242]})"));
    writeFile(exitFile, R"({"exit_type":"normal","exit_code":0})");

    // Each copy lacks exactly one required key, so each failing call can be tied to its own
    // message in the log.
    Json::Value jNoKey = jTask;
    jNoKey.removeMember("strExitCode_tmp");
    Json::Value jNoId = jResult;
    jNoId.removeMember("result_id");
    {
        StdoutCapture capture;
        EXPECT_EQ(updateTaskResultByExitStatus(jNoKey, pApi, pApiResult, pDb, jResult), -1);
        EXPECT_EQ(updateTaskResultByExitStatus(jTask, pApi, pApiResult, pDb, jNoId), -1);
        std::string log = capture.take();
        EXPECT_NE(log.find("Failed [!jTask.isMember(\"strExitCode_tmp\")]"), std::string::npos) << log;
        EXPECT_NE(log.find("error! jTask={"), std::string::npos) << log;
        EXPECT_NE(log.find("Failed [!jResult.isMember(\"result_id\")]"), std::string::npos) << log;
    }
    EXPECT_TRUE(exists(exitFile));  // checks before anything is touched
    EXPECT_FALSE(stored(pApiResult, "result_id", jResult["result_id"]).isMember("stop_time"));

    // Without pid the result is completed, the task record stays as launched.
    Json::Value jNoPid = jResult;
    jNoPid.removeMember("pid");
    // Here -1 does not mean that nothing was written: the result record is completed before the
    // missing pid stops the task update.
    EXPECT_EQ(updateTaskResultByExitStatus(jTask, pApi, pApiResult, pDb, jNoPid), -1);
    EXPECT_TRUE(stored(pApiResult, "result_id", jResult["result_id"]).isMember("stop_time"));
    EXPECT_TRUE(sqlite3_get_autocommit(pDb));  // the result's update is committed, no transaction stays open
    Json::Value jStoredTask = stored(pApi, "task_name", "Backup");
    EXPECT_EQ(jStoredTask["status"], parseJson(R"({"running":[4242]})"));
    EXPECT_EQ(jStoredTask["last_stop_time"], 0);
}

// Another connection holds the write lock when a run's end is to be recorded:
// the recording waits for it once, at its begin, and writes nothing outside
// its transaction, also when the lock goes during that wait (the result is
// not completed while the task still lists the run). The next try records
// both records.
TEST_F(Result, WriteLockHeldAtTheRecordingIsWaitedForOnce)
{
    const Json::Value jExit = parseJson(R"({"exit_type":"normal","exit_code":0})");
    for (const bool blGoesDuringTheWait : {false, true}) {
        SCOPED_TRACE(blGoesDuringTheWait ? "the lock goes during the wait" : "the lock stays");
        Json::Value jFilter = parseJson(R"({"task_name":"Backup"})");
        pApi->recDelete(jFilter, false);
        const Json::Value jTask = launched(parseJson(R"({"running":[4242]})"));
        // Shared with the busy handler through its void pointer, because a lambda with captures
        // cannot be passed as a C callback.
        struct Waits {
            int n = 0;
            evstest::LockHolder* pLetGo = nullptr;  // told to let go at the first wait
        } waits;
        evstest::LockHolder lock(path(EVORN_SCHEDULER_DB_PATH), evstest::LockPlan());
        ASSERT_TRUE(lock.locked());
        waits.pLetGo = blGoesDuringTheWait ? &lock : nullptr;
        // Each wait for the lock is given up at once, as the store's would
        // be after its time.
        sqlite3_busy_handler(
            pDb,
            [](void* p, int iTry) {
                Waits& w = *static_cast<Waits*>(p);
                // SQLite passes the number of earlier calls for the same lock, so 0 marks a new
                // wait and n counts waits, not repeated tries.
                if (iTry == 0) {
                    ++w.n;
                    if (w.pLetGo != nullptr) {
                        w.pLetGo->release();
                    }
                }
                // Zero makes SQLite give up with a busy error, even if the lock has just been
                // released. In that round a later write outside the transaction could succeed,
                // which the checks on the stored records would reveal.
                return 0;
            },
            &waits);
        // The call gets copies, so the second try starts from the documents as they were at
        // launch.
        Json::Value jDoc = jTask;
        Json::Value jRes = jResult;
        bool blRetry = false;
        StdoutCapture capture;
        const int iRet = evs::recordRunEnd(jDoc, jRes, jExit, 200, pApi, pApiResult, pDb, &blRetry);
        const std::string log = capture.take();
        // A connection has one busy handler, so setting a timeout replaces the one above and
        // SQLite no longer holds the pointer to waits, which ends with this round.
        sqlite3_busy_timeout(pDb, 15000);
        EXPECT_EQ(iRet, -1) << log;
        EXPECT_TRUE(blRetry);
        EXPECT_EQ(waits.n, 1) << log;
        EXPECT_TRUE(sqlite3_get_autocommit(pDb));
        EXPECT_FALSE(stored(pApiResult, "result_id", jResult["result_id"]).isMember("stop_time"));
        EXPECT_EQ(stored(pApi, "task_name", "Backup")["status"], parseJson(R"({"running":[4242]})"));
        // In the second round the handler has already released the lock, so release() must
        // tolerate a repeated call.
        lock.release();

        jDoc = jTask;
        jRes = jResult;
        ASSERT_EQ(evs::recordRunEnd(jDoc, jRes, jExit, 200, pApi, pApiResult, pDb, &blRetry), 0);
        const Json::Value jStoredResult = stored(pApiResult, "result_id", jResult["result_id"]);
        // This is the time handed to recordRunEnd(), not one read from a clock, so it can be
        // compared exactly.
        EXPECT_EQ(jStoredResult["stop_time"], 200);
        EXPECT_EQ(jStoredResult["exit_info"], jExit);
        EXPECT_EQ(stored(pApi, "task_name", "Backup")["status"], parseJson(R"({"running":[]})"));
    }
}
