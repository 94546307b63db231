// bench_web ROOT TASKS RESULTS: fills the store under the sandbox root ROOT
// with TASKS tasks (chains of ten on a few events, owners root and nobody)
// and RESULTS ended results spread over them (one in seven failed), for
// bench/run-web to time the web server's task and result lists.
#include <evornscheduler.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Fills a store with predictable records whose fields are derived from loop counters, so equal
// arguments describe equal data. main points the environment at the chosen root, opens a handle
// for tasks and another for task results, then writes the tasks first and the results after them.
// Both loops run between one BEGIN and one COMMIT, and a record that cannot be stored ends the run
// before that COMMIT.
bool blDebugOutput = false;
bool blLogToStdout = false;

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: bench_web ROOT TASKS RESULTS\n");
        return 2;
    }
    // This has to precede the first initConfig, so that the store is opened under ROOT. The final
    // 1 replaces a value already in the environment.
    setenv("EVORNSCHEDULER_ROOT", argv[1], 1);
    const int iTasks = atoi(argv[2]), iResults = atoi(argv[3]);
    sqlite3* pDb = nullptr;
    VornJsonDbApi *pApi = nullptr, *pApiResult = nullptr;
    Json::Value jConfig;
    if (initConfig("task", jConfig, &pDb, &pApi) != 0 || initConfig("task_result", jConfig, &pDb, &pApiResult) != 0) {
        fprintf(stderr, "bench_web: cannot open the store\n");
        return 1;
    }
    static const char* kEvents[] = {"backup_finished", "daily", "system_boot", "volume_mounted"};
    // Outside a transaction SQLite commits each insert on its own, which would dominate the run
    // time with many records.
    sqlite3_exec(pDb, "BEGIN;", nullptr, nullptr, nullptr);
    for (int i = 0; i < iTasks; ++i) {
        Json::Value jTask(Json::objectValue), jOut;
        jTask["task_name"] = "task-" + std::to_string(i);
        // The event changes once per ten tasks, so a chain shares one event: tasks 0 to 9 get
        // backup_finished, 10 to 19 daily, and 40 starts over.
        jTask["event"] = kEvents[(i / 10) % 4];
        jTask["enable"] = i % 13 != 0;
        // Task 10 opens a chain with an empty dependency, while task 11 gets "[task-10]".
        jTask["depend_on_task"] = i % 10 == 0 ? std::string() : "[task-" + std::to_string(i - 1) + "]";
        jTask["operation_type"] = "script";
        jTask["operation"] = "echo run " + std::to_string(i) + "\n";
        jTask["owner"] = i % 2 == 0 ? 0 : 65534;
        jTask["run_the_same_time"] = false;
        jTask["notify_enable"] = false;
        jTask["notify_if_error"] = false;
        jTask["notify_mail"] = "";
        jTask["last_start_time"] = 1798000000 + i;
        jTask["last_stop_time"] = 1798000002 + i;
        Json::Value jExit(Json::objectValue);
        jExit["exit_type"] = "normal";
        jExit["exit_code"] = i % 7 == 0 ? 1 : 0;
        jTask["last_exit_info"] = jExit;
        Json::Value jStatus(Json::objectValue);
        jStatus["running"] = Json::Value(Json::arrayValue);
        jTask["status"] = jStatus;
        if (pApi->recCreate(jTask, jOut) < 0) {
            fprintf(stderr, "bench_web: cannot store task %d\n", i);
            return 1;
        }
    }
    for (int i = 0; i < iResults; ++i) {
        Json::Value jResult(Json::objectValue), jOut, jExit(Json::objectValue);
        const long long llStart = 1798000000LL + i * 60;
        // Results go round the tasks: with 3 tasks, result 4 belongs to task-1. The fallback to 1
        // avoids a division by zero when TASKS is 0.
        jResult["task_name"] = "task-" + std::to_string(i % (iTasks > 0 ? iTasks : 1));
        jResult["event_fire_time"] = static_cast<Json::Int64>(llStart);
        jResult["trigger_event"] = kEvents[i % 4];
        jResult["run_time_env"] = Json::Value(Json::objectValue);
        jResult["start_time"] = static_cast<Json::Int64>(llStart);
        jResult["stop_time"] = static_cast<Json::Int64>(llStart + 3);
        jExit["exit_type"] = "normal";
        jExit["exit_code"] = i % 7 == 0 ? 2 : 0;
        jResult["exit_info"] = jExit;
        jResult["extra"] = Json::Value(Json::objectValue);
        jResult["pid"] = 10000 + i;
        if (pApiResult->recCreate(jResult, jOut) < 0) {
            fprintf(stderr, "bench_web: cannot store result %d\n", i);
            return 1;
        }
    }
    sqlite3_exec(pDb, "COMMIT;", nullptr, nullptr, nullptr);
    freeConfig(&pDb, &pApi, &pApiResult);
    return 0;
}
