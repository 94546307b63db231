// evornscheduler config get|set: the scheduler's settings, section by section.
#include <cerrno>
#include <iostream>

#include "common.h"
#include "evs_host/checks.h"
#include "vorn/vornroot.h"
#include "vorn/vornsys.h"

namespace cli {
namespace {

struct ConfigOptions {
    std::string strType;
    std::string strDocument;
};

// A share path whose share is not configured makes every launch fail.
void checkOutputPath(const Json::Value& jSection)
{
    if (!jSection.isMember("output_path")) {
        return;
    }
    const Json::Value& jPath = jSection["output_path"];
    if (!jPath.isString() || jPath.asString().empty() || jPath.asString()[0] == '/') {
        fail(evs_host::Fault::Invalid, "output_path must be a share path: SHARE or SHARE/DIRECTORY");
    }
    const std::string strPath = jPath.asString();
    if (strPath.find("/../") != std::string::npos || strPath.compare(0, 3, "../") == 0 ||
        (strPath.size() >= 3 && strPath.compare(strPath.size() - 3, 3, "/..") == 0)) {
        fail(evs_host::Fault::Invalid, "output_path may not climb out of its share with \"..\"");
    }
    const std::string strShare = strPath.substr(0, strPath.find('/'));
    char szBuf[4096] = {0};
    errno = 0;
    if (VORNSharePathGet(strShare.c_str(), szBuf, sizeof szBuf) < 0) {
        if (errno == VORN_ERR_VOLUME_NOT_USABLE) {
            fail(evs_host::Fault::Invalid, "share " + evs_host::quoted(strShare) + " in output_path is not a usable directory");
        }
        fail(evs_host::Fault::Invalid, "share " + evs_host::quoted(strShare) + " in output_path is not configured (add it to " +
                                           VORNRootedPath("/usr/vorn/etc/shares.conf") + ")");
    }
}

}  // namespace

void addConfigCommands(CLI::App& app)
{
    auto pOptions = std::make_shared<ConfigOptions>();
    CLI::App* pConfig = app.add_subcommand("config", "Read or replace scheduler settings")->require_subcommand(1);
    pConfig->footer(examples({"evornscheduler config get evornscheduler",
                              "evornscheduler config set '{\"type\":\"evornscheduler\",\"output_path\":\"logs/tasks\"}'"}));

    CLI::App* pGet = pConfig->add_subcommand("get", "Print all settings, or one section (JSON)");
    pGet->add_option("type", pOptions->strType, "Section type, e.g. evornscheduler");
    pGet->footer(examples({"evornscheduler config get", "evornscheduler config get evornscheduler"}));
    pGet->callback([pOptions] {
        setCommandPath("config get");
        setAction([pOptions] {
            Json::Value jIn(Json::objectValue), jOut(Json::objectValue);
            if (!pOptions->strType.empty()) {
                jIn["type"] = pOptions->strType;
            }
            int iGot = configGet(jIn, jOut);
            if (iGot < 0) {
                fail(evs_host::Fault::Store, "the settings file " +
                                                 evs_host::quoted(VORNRootedPath(EVORN_SCHEDULER_CONFIG_PATH)) +
                                                 " cannot be read or is not a JSON object");
            }
            if (iGot == 0 && !pOptions->strType.empty()) {
                fail(evs_host::Fault::NotFound, "no settings section " + evs_host::quoted(pOptions->strType) +
                                                    " (see: evornscheduler config get)");
            }
            printJson(iGot == 0 ? Json::Value(Json::objectValue) : jOut);
            return kExitOk;
        });
    });

    CLI::App* pSet = pConfig->add_subcommand("set", "Replace one section: a JSON object with \"type\"");
    pSet->add_option("section", pOptions->strDocument, "JSON text, @FILE, or - for standard input")->required();
    pSet->footer(examples({"evornscheduler config set '{\"type\":\"evornscheduler\",\"output_path\":\"logs/tasks\"}'",
                           "evornscheduler config set @settings.json"}));
    pSet->callback([pOptions] {
        setCommandPath("config set");
        setAction([pOptions] {
            Json::Value jIn = documentArgument(pOptions->strDocument);
            if (!jIn.isObject()) {
                fail(evs_host::Fault::Invalid, "a settings section must be a JSON object");
            }
            if (!jIn.isMember("type") || !jIn["type"].isString() || jIn["type"].asString().empty()) {
                fail(evs_host::Fault::Invalid, "a settings section needs a \"type\" text naming it, e.g. "
                                               "{\"type\":\"evornscheduler\", ...}");
            }
            if (jIn["type"].asString() == "evornscheduler") {
                checkOutputPath(jIn);
                for (const char* szKey : {"keep_results", "keep_days"}) {
                    if (jIn.isMember(szKey) && (!jIn[szKey].isIntegral() || jIn[szKey].asInt64() < 0)) {
                        fail(evs_host::Fault::Invalid, std::string(szKey) + " must be a whole number, 0 or more");
                    }
                }
                if (jIn.isMember("enable_output") && !jIn["enable_output"].isBool()) {
                    fail(evs_host::Fault::Invalid, "enable_output must be true or false");
                }
            }
            if (configSet(jIn) != 0) {
                fail(evs_host::Fault::Failed, "the settings could not be written to " +
                                                  evs_host::quoted(VORNRootedPath(EVORN_SCHEDULER_CONFIG_PATH)));
            }
            return kExitOk;
        });
    });
}

}  // namespace cli
