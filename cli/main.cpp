// evornscheduler: drives the scheduler library from a shell. One file per
// command group (event, config, task, run, result, graph); this file builds
// the command line, runs the chosen command and maps failures onto the exit
// codes.
#include <evornscheduler.h>

#include <algorithm>
#include <iostream>

#include "common.h"
#include "evs_host/engine_call.h"
#include "evs_host/store.h"
#include "evs_host/task_document.h"

#ifndef EVS_VERSION
#define EVS_VERSION "unknown"
#endif

namespace {

const char* const kFooter =
    "\nExit status:\n"
    "  0    every run of the call ended normal 0 (or the request was done)\n"
    "  1    a run ended otherwise, or a task the call should have started did not start\n"
    "  2    usage error, unknown name, bad input, or a store that cannot be opened\n"
    "  130  interrupted by SIGINT (Ctrl-C); 143 by SIGTERM; 129 by SIGHUP\n"
    "\nEnvironment:\n"
    "  EVORNSCHEDULER_ROOT  directory that every fixed path of the scheduler lies below\n"
    "                       (a sandbox made by make-root); unset: the real system paths\n"
    "\nExamples:\n"
    "  evornscheduler task add Backup --event daily --owner backup --script-file backup.sh\n"
    "  evornscheduler task add Report --event daily --after Backup --mail ops@example.com --script 'df -h'\n"
    "  evornscheduler run event daily --dry-run\n"
    "  evornscheduler run event daily\n"
    "  evornscheduler result list --failed --last 10\n"
    "  evornscheduler graph | dot -Tsvg > tasks.svg\n";

// The subcommand words of argv walked from the top: at the first level that
// needs a subcommand and gets a word it does not know (or none), the words
// so far and the nearest known one. "" when every level found its command.
std::string subcommandProblem(CLI::App& app, int argc, char** argv)
{
    CLI::App* pLevel = &app;
    std::string strPath;
    int i = 1;
    while (true) {
        std::vector<CLI::App*> vecSubs = pLevel->get_subcommands([](CLI::App*) { return true; });
        if (vecSubs.empty()) {
            return "";
        }
        while (i < argc && argv[i][0] == '-') {
            ++i;  // the global options are flags: they take no value
        }
        std::vector<std::string> vecNames;
        for (CLI::App* pSub : vecSubs) {
            vecNames.push_back(pSub->get_name());
        }
        const std::string strPrefix = strPath.empty() ? "" : strPath + " ";
        if (i >= argc) {
            std::string strList;
            for (const std::string& strName : vecNames) {
                strList += (strList.empty() ? "" : ", ") + strName;
            }
            return (strPath.empty() ? std::string("a command is needed") : "`" + strPath + "` needs a subcommand") +
                   ": " + strList;
        }
        const std::string strWord = argv[i++];
        auto it = std::find(vecNames.begin(), vecNames.end(), strWord);
        if (it == vecNames.end()) {
            const std::string strNear = evs_host::nearestName(strWord, vecNames);
            return "unknown command `" + strPrefix + strWord + "`" +
                   (strNear.empty() ? "" : "; did you mean `" + strPrefix + strNear + "`?");
        }
        pLevel = vecSubs[static_cast<size_t>(it - vecNames.begin())];
        strPath = strPrefix + strWord;
    }
}

int report(const evs_host::HostError& e)
{
    cli::errorLine(e.what());
    return e.fault() == evs_host::Fault::Failed ? cli::kExitRunFailed : cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    if (evs_host::isEngineWorker(argc, argv)) {
        return evs_host::engineWorkerMain(argc, argv);  // the engine's process of a run
    }
    CLI::App app{"evornscheduler: keep a catalogue of tasks and run them when a system event fires.",
                 "evornscheduler"};
    app.footer(kFooter);
    app.require_subcommand(1);
    // Options of the upper levels are accepted after a subcommand too.
    app.fallthrough();
    app.set_version_flag("-V,--version", "evornscheduler " EVS_VERSION " (libevornscheduler.so.6)");
    cli::addGlobalOptions(&app);

    cli::addEventsCommands(app);
    cli::addConfigCommands(app);
    cli::addTaskCommands(app);
    cli::addRunCommands(app);
    cli::addResultCommands(app);
    cli::addGraphCommands(app);
    cli::addCheckCommand(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11's own codes (105-114 and others) all mean a usage error here.
        std::string strWhat = e.what();
        if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
            const std::string strProblem = subcommandProblem(app, argc, argv);
            strWhat = strProblem.empty() ? strWhat : strProblem;
        }
        std::cerr << "evornscheduler: " << strWhat << "\n"
                  << "Run 'evornscheduler --help' (or COMMAND --help) for usage.\n";
        return cli::kExitUsage;
    } catch (const evs_host::HostError& e) {
        return report(e);
    }

    cli::Globals& g = cli::globals();
    if (g.blDebug) {
        g.blVerbose = true;
    }
    blDebugOutput = g.blDebug;
    blLogToStdout = true;
    cli::captureLibraryLines();
    if (!cli::action()) {
        return cli::kExitUsage;
    }
    try {
        int iExit = cli::action()();
        // An answer lost on the way (a full disk under a redirection) is no success.
        const std::string strProblem = cli::answerProblem();
        if (!strProblem.empty()) {
            cli::errorLine("cannot write the answer: " + strProblem);
            return iExit == cli::kExitOk ? cli::kExitRunFailed : iExit;
        }
        return iExit;
    } catch (const evs_host::HostError& e) {
        return report(e);
    } catch (const std::exception& e) {
        cli::errorLine(e.what());
        return cli::kExitRunFailed;
    }
}
