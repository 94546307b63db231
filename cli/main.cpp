// evornscheduler: drives the scheduler library from a shell. Documents are
// printed as JSON; task and result records in their displayable form.
#include <evornscheduler.h>

#include <CLI/CLI.hpp>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

bool blDebugOutput = false;
bool blLogToStdout = false;

namespace {

Json::Value parseJson(const std::string& strText)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value jValue;
    std::string strErrors;
    if (!reader->parse(strText.data(), strText.data() + strText.size(), &jValue, &strErrors)) {
        throw CLI::ValidationError("JSON", strErrors);
    }
    return jValue;
}

// A document given on the command line, or "@FILE" for one read from a file.
Json::Value documentArgument(const std::string& strArg)
{
    if (!strArg.empty() && strArg[0] == '@') {
        std::ifstream in(strArg.substr(1));
        if (!in) {
            throw CLI::ValidationError("document", "cannot read " + strArg.substr(1));
        }
        std::stringstream ss;
        ss << in.rdbuf();
        return parseJson(ss.str());
    }
    return parseJson(strArg);
}

void print(const Json::Value& jValue)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    std::cout << Json::writeString(builder, jValue) << std::endl;
}

// The store of one invocation: opened before the command runs, closed after.
class Store {
public:
    Store()
    {
        Json::Value jConfig;
        if (initConfig("task", jConfig, &m_pDb, &m_pApi) != 0 ||
            initConfig("task_result", jConfig, &m_pDb, &m_pApiResult) != 0) {
            freeConfig(&m_pDb, &m_pApi, &m_pApiResult);
            throw std::runtime_error("cannot open the scheduler store");
        }
    }
    ~Store() { freeConfig(&m_pDb, &m_pApi, &m_pApiResult); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    sqlite3* db() const { return m_pDb; }
    VornJsonDbApi* tasks() const { return m_pApi; }
    VornJsonDbApi* results() const { return m_pApiResult; }

    Json::Value task(const std::string& strName) const
    {
        Json::Value jFilter(Json::objectValue);
        jFilter["task_name"] = strName;
        Json::Value jTask;
        if (m_pApi->recGetOne(jFilter, jTask) <= 0) {
            throw std::runtime_error("no task named " + strName);
        }
        return jTask;
    }

private:
    sqlite3* m_pDb = nullptr;
    VornJsonDbApi* m_pApi = nullptr;
    VornJsonDbApi* m_pApiResult = nullptr;
};

int check(int iResult, const char* szWhat)
{
    if (iResult < 0) {
        throw std::runtime_error(std::string(szWhat) + " failed");
    }
    return iResult;
}

uid_t ownerId(const std::string& strOwner)
{
    if (!strOwner.empty() && strOwner.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<uid_t>(std::stoul(strOwner));
    }
    struct passwd* pw = getpwnam(strOwner.c_str());
    if (pw == nullptr) {
        throw CLI::ValidationError("--owner", "no user " + strOwner);
    }
    return pw->pw_uid;
}

struct TaskOptions {
    std::string strName, strEvent, strScript, strScriptFile, strDepends, strOwner, strMail;
    bool blDisabled = false, blParallel = false, blErrorsOnly = false;
};

Json::Value taskRecord(const TaskOptions& o)
{
    std::string strScript = o.strScript;
    if (!o.strScriptFile.empty()) {
        std::ifstream in(o.strScriptFile);
        if (!in) {
            throw CLI::ValidationError("--script-file", "cannot read " + o.strScriptFile);
        }
        std::stringstream ss;
        ss << in.rdbuf();
        strScript = ss.str();
    }
    Json::Value jTask(Json::objectValue);
    jTask["task_name"] = o.strName;
    jTask["event"] = o.strEvent;
    jTask["enable"] = !o.blDisabled;
    jTask["depend_on_task"] = o.strDepends;
    jTask["operation_type"] = "script";
    jTask["operation"] = strScript;
    jTask["owner"] = static_cast<Json::Int64>(o.strOwner.empty() ? getuid() : ownerId(o.strOwner));
    jTask["run_the_same_time"] = o.blParallel;
    jTask["notify_enable"] = !o.strMail.empty();
    jTask["notify_if_error"] = o.blErrorsOnly;
    jTask["notify_mail"] = o.strMail;
    return jTask;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Drive the evornscheduler task scheduler."};
    app.require_subcommand(1);
    app.add_flag("-d,--debug", blDebugOutput, "Write diagnostic lines too");
    app.add_flag("-s,--stdout", blLogToStdout, "Write log lines to standard output instead of syslog");

    // Commands register their work here; it runs after parsing succeeded.
    std::function<void()> run;

    CLI::App* events = app.add_subcommand("events", "List the events tasks can be bound to");
    events->callback([&] {
        run = [] {
            Json::Value jEvents;
            check(eventList(jEvents), "eventList");
            print(jEvents);
        };
    });

    CLI::App* config = app.add_subcommand("config", "Read or replace scheduler settings")->require_subcommand(1);
    std::string strType;
    config->add_subcommand("get", "Print all settings, or one section")
        ->callback([&] {
            run = [&] {
                Json::Value jIn(Json::objectValue), jOut;
                if (!strType.empty()) {
                    jIn["type"] = strType;
                }
                check(configGet(jIn, jOut), "configGet");
                print(jOut);
            };
        })
        ->add_option("type", strType, "Section type, e.g. evornscheduler");
    std::string strDocument;
    config->add_subcommand("set", "Replace one section (a JSON object with \"type\")")
        ->callback([&] {
            run = [&] {
                Json::Value jIn = documentArgument(strDocument);
                check(configSet(jIn), "configSet");
            };
        })
        ->add_option("section", strDocument, "JSON text, or @FILE")
        ->required();

    CLI::App* task = app.add_subcommand("task", "Manage the task catalogue")->require_subcommand(1);
    std::string strEventFilter;
    CLI::App* taskList = task->add_subcommand("list", "List tasks");
    taskList->add_option("--event", strEventFilter, "Only the tasks of this event");
    taskList->callback([&] {
        run = [&] {
            Store store;
            Json::Value jFilter(Json::objectValue), jOut;
            if (!strEventFilter.empty()) {
                jFilter["event"] = strEventFilter;
            }
            check(store.tasks()->recList(jFilter, jOut), "recList");
            check(taskPostAction(jOut), "taskPostAction");
            print(jOut);
        };
    });
    std::string strName;
    task->add_subcommand("show", "Show one task")
        ->callback([&] {
            run = [&] {
                Store store;
                Json::Value jTask = store.task(strName);
                check(taskPostAction(jTask), "taskPostAction");
                print(jTask);
            };
        })
        ->add_option("name", strName)
        ->required();

    TaskOptions opts;
    CLI::App* taskAdd = task->add_subcommand("add", "Create a task");
    taskAdd->add_option("name", opts.strName)->required();
    taskAdd->add_option("--event", opts.strEvent, "Event that starts it")->required();
    CLI::Option* optScript = taskAdd->add_option("--script", opts.strScript, "Script text");
    taskAdd->add_option("--script-file", opts.strScriptFile, "Script read from a file")->excludes(optScript);
    taskAdd->add_option("--depends", opts.strDepends, "Tasks to wait for, as [A][B]");
    taskAdd->add_option("--owner", opts.strOwner, "User (name or uid) it runs as; default: you");
    taskAdd->add_option("--mail", opts.strMail, "Mail addresses (comma separated) told when a run ends");
    taskAdd->add_flag("--errors-only", opts.blErrorsOnly, "Mail only when a run did not end with 0");
    taskAdd->add_flag("--disabled", opts.blDisabled, "Not started by its event");
    taskAdd->add_flag("--parallel", opts.blParallel, "A second run may start while one is live");
    taskAdd->callback([&] {
        run = [&] {
            Store store;
            Json::Value jTask = taskRecord(opts), jOut;
            check(recCreate(store.tasks(), jTask, jOut), "recCreate");
            check(taskPostAction(jOut), "taskPostAction");
            print(jOut);
        };
    });
    task->add_subcommand("create", "Create a task from a JSON record")
        ->callback([&] {
            run = [&] {
                Store store;
                Json::Value jTask = documentArgument(strDocument), jOut;
                check(taskPreAction(jTask), "taskPreAction");
                check(recCreate(store.tasks(), jTask, jOut), "recCreate");
                print(jOut);
            };
        })
        ->add_option("record", strDocument, "JSON text, or @FILE")
        ->required();
    task->add_subcommand("update", "Change a task: a JSON record with task_name (and old_task_name to rename)")
        ->callback([&] {
            run = [&] {
                Store store;
                Json::Value jTask = documentArgument(strDocument);
                check(taskPreAction(jTask), "taskPreAction");
                check(recUpdate(store.tasks(), jTask, store.db()), "recUpdate");
            };
        })
        ->add_option("record", strDocument, "JSON text, or @FILE")
        ->required();
    std::string strNewName;
    CLI::App* taskRename = task->add_subcommand("rename", "Rename a task; dependants follow");
    taskRename->add_option("name", strName)->required();
    taskRename->add_option("new-name", strNewName)->required();
    taskRename->callback([&] {
        run = [&] {
            Store store;
            Json::Value jIn(Json::objectValue);
            jIn["old_task_name"] = strName;
            jIn["task_name"] = strNewName;
            check(recUpdate(store.tasks(), jIn, store.db()), "recUpdate");
        };
    });
    task->add_subcommand("delete", "Delete a task; dependants stop waiting for it")
        ->callback([&] {
            run = [&] {
                Store store;
                Json::Value jIn(Json::objectValue);
                jIn["task_name"] = strName;
                check(recDelete(store.tasks(), jIn, store.db()), "recDelete");
            };
        })
        ->add_option("name", strName)
        ->required();
    std::string strRelation = "descendants";
    CLI::App* taskRelate = task->add_subcommand("relate", "List a task's relatives");
    taskRelate->add_option("name", strName)->required();
    taskRelate->add_option("relation", strRelation, "ancestors, descendants or candidates")
        ->check(CLI::IsMember({"ancestors", "descendants", "candidates"}));
    taskRelate->callback([&] {
        run = [&] {
            Store store;
            Json::Value jIn(Json::objectValue), jOut(Json::arrayValue);
            jIn["task_name"] = strName;
            jIn["relate_type"] = strRelation == "ancestors" ? RTYPE_BOTTM_UP
                                 : strRelation == "descendants" ? RTYPE_TOP_DOWN
                                                                : RTYPE_CANDIDATE;
            check(recListRelate(store.tasks(), jIn, jOut, store.db()), "recListRelate");
            Json::Value jNames(Json::arrayValue);
            for (const Json::Value& jRec : jOut) {
                jNames.append(jRec["task_name"]);
            }
            print(jNames);
        };
    });

    CLI::App* runCmd = app.add_subcommand("run", "Run tasks now; waits until they have ended")->require_subcommand(1);
    std::string strEvent;
    runCmd->add_subcommand("event", "Fire an event: its tasks run, then those that wait for them")
        ->callback([&] {
            run = [&] {
                Store store;
                Json::Value jIn(Json::objectValue);
                jIn["event"] = strEvent;
                check(runByEvent(store.tasks(), store.results(), jIn, store.db()), "runByEvent");
            };
        })
        ->add_option("event", strEvent)
        ->required();
    runCmd->add_subcommand("task", "Run one task on demand")
        ->callback([&] {
            run = [&] {
                Store store;
                Json::Value jTask = store.task(strName);
                check(runTaskOne(jTask, store.tasks(), store.results(), store.db()), "runTaskOne");
            };
        })
        ->add_option("name", strName)
        ->required();

    CLI::App* result = app.add_subcommand("result", "Read run results")->require_subcommand(1);
    std::string strTaskFilter;
    CLI::App* resultList = result->add_subcommand("list", "List results, oldest first");
    resultList->add_option("--task", strTaskFilter, "Only the runs of this task");
    resultList->callback([&] {
        run = [&] {
            Store store;
            Json::Value jFilter(Json::objectValue), jOut;
            if (!strTaskFilter.empty()) {
                jFilter["task_name"] = strTaskFilter;
            }
            check(store.results()->recList(jFilter, jOut), "recList");
            check(resultPostAction(jOut), "resultPostAction");
            print(jOut);
        };
    });
    Json::Int64 iResultId = 0;
    CLI::App* resultFiles = result->add_subcommand("files", "Print the script and output of one run");
    resultFiles->add_option("result-id", iResultId)->required();
    resultFiles->add_option("task", strName)->required();
    resultFiles->callback([&] {
        run = [&] {
            Store store;
            Json::Value jIn(Json::objectValue), jOut(Json::objectValue);
            jIn["result_id"] = iResultId;
            jIn["task_name"] = strName;
            check(recResultGetFile(store.results(), jIn, jOut), "recResultGetFile");
            print(jOut);
        };
    });

    try {
        app.parse(argc, argv);
        if (run) {
            run();
        }
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        std::cerr << "evornscheduler: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
