// Completion mail: decides from the task record whether a finished run is
// mailed, fills the template's five variables and hands one mail per address
// to the platform's mail service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/end_words.h"
#include "engine/mail_failure.h"
#include "engine/run_dir.h"
#include "engine/run_files.h"
#include "frame/log.h"
#include "frame/safe_dir.h"
#include "frame/descriptor.h"
#include "frame/handles.h"
#include "internal.h"
#include "vorn/vlibc.h"
#include "vorn/vornsys.h"

static constexpr const char* kLogUnit = "util";

namespace {

const char* const kTemplateKey = "eVornscheduler_complete_task";

// A run's output can be gigabytes; the mail carries its beginning only, so
// the process that runs every task never holds a whole output in memory.
constexpr size_t kOutputCap = 1024 * 1024;

// Missing or not a truth value (a text, say) counts as false.
bool readsTrue(const Json::Value& jValue)
{
    return jValue.isConvertibleTo(Json::booleanValue) && jValue.asBool();
}

// The run's output on the share, from the held run directory: at most
// kOutputCap bytes followed by a line that says how much was left out.
// Answers like loadFile: 0 read, 1 no such file, -1 refused or unreadable
// (anything but a regular file of one name).
int loadOutputHeadAt(int fdDir, const char* szName, std::string& strOut)
{
    struct stat st;
    evs::FileDescriptor fd(evs::openRegularAt(fdDir, szName, st));
    if (!fd.valid()) {
        return errno == ENOENT ? 1 : -1;
    }
    return evs::readCapped(fd.get(), st, kOutputCap, false, strOut) ? 0 : -1;
}

// The temporary output file named by the working key, read only when it is
// still the file the launch made for this run (see run_files.h).
int loadTempOutputHead(const Json::Value& jTask, const std::string& strPath, std::string& strOut)
{
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return errno == ENOENT ? 1 : -1;
    }
    evs::FileDescriptor owned(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        !evs::isRunFile(jTask, "strOutputPath_tmp", st)) {
        return -1;
    }
    return evs::readCapped(fd, st, kOutputCap, false, strOut) ? 0 : -1;
}

// The mail's variables are zero-terminated texts: a zero byte of the output
// would end it there, silently, with the line about what was left out. It is
// shown as the replacement character instead.
void replaceZeroBytes(std::string& strText)
{
    static const std::string kReplacement = "\xEF\xBF\xBD";
    for (size_t pos = strText.find('\0'); pos != std::string::npos; pos = strText.find('\0', pos)) {
        strText.replace(pos, 1, kReplacement);
        pos += kReplacement.size();
    }
}

// Check texts of the mail's lines that name the variables and calls it once
// had; the lines are read by administrators and their tools, so they stay
// as they are.
constexpr const char* kStartTimeCheck =
    "0 > convert2ReadableTime(iStartTime, strStartTime, VORN_TIME_FORMAT_FOR_MAIL)";
constexpr const char* kEndTimeCheck = "0 > convert2ReadableTime(iEndTime, strEndTime, VORN_TIME_FORMAT_FOR_MAIL)";
constexpr const char* kRunDirCheck = "0 > getOutputPath(jConfig, strTaskName, iStartTime, &strOutPath, NULL)";
constexpr const char* kRunOutputCheck = "0 > loadFile(strOutPath, strContent)";
constexpr const char* kTempOutputCheck = "0 > loadFile(jTask[\"strOutputPath_tmp\"].asString(), strContent)";
constexpr const char* kAddressesCheck = "0 > VLIBCStrTok(strMailList.c_str(), \",\", &pslList)";

// Whether the run's end is mailed, and to whom (strMailList): 1 it is, 0 it
// is not, -1 after the check's line.
int mailWanted(Json::Value& jTask, Json::Value& jResult, std::string& strMailList)
{
    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    // Read without adding the member to the caller's document.
    if (!readsTrue(static_cast<const Json::Value&>(jTask)["notify_enable"])) {
        return 0;
    }

    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(!jTask.isMember("notify_if_error"), -1);
    EVS_CHECK(!jTask["notify_if_error"].isBool(), -1);
    if (jTask["notify_if_error"].asBool() && jResult.isObject() && jResult.isMember("exit_info")) {
        Json::Value& jExit = jResult["exit_info"];
        EVS_CHECK(jExit.type() != Json::objectValue, -1);
        EVS_CHECK(!jExit.isMember("exit_type"), -1);
        EVS_CHECK(!jExit["exit_type"].isString(), -1);
        if (jExit["exit_type"].asString() == "normal") {
            EVS_CHECK(jExit.type() != Json::objectValue, -1);
            EVS_CHECK(!jExit.isMember("exit_code"), -1);
            EVS_CHECK(!jExit["exit_code"].isInt(), -1);
            if (jExit["exit_code"].asInt() == 0) {
                EVS_DIAG("exit status != 0, need not notify");
                return 0;
            }
        }
    }

    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(!jTask.isMember("notify_mail"), -1);
    EVS_CHECK(!jTask["notify_mail"].isString(), -1);
    strMailList = jTask["notify_mail"].asString();
    if (strMailList.empty()) {
        EVS_DIAG("no mail address, need not notify");
        return 0;
    }
    return 1;
}

// The run's start and stop, as the mail shows times.
bool putTimes(evs::HashHandle& hash, Json::Value& jResult)
{
    EVS_CHECK(jResult.type() != Json::objectValue, false);
    EVS_CHECK(!jResult.isMember("start_time"), false);
    EVS_CHECK(!jResult["start_time"].isInt64(), false);
    const long lStartTime = static_cast<long>(jResult["start_time"].asInt64());
    std::string strStartTime;
    EVS_CHECK_AS(0 > VORN_JSON_DB::convert2ReadableTime(lStartTime, strStartTime, VORN_TIME_FORMAT_FOR_MAIL),
                 kStartTimeCheck, false);
    EVS_CHECK(0 > VLIBCSzHashSetValue(hash.address(), "%START_TIME%", strStartTime.c_str()), false);

    EVS_CHECK(jResult.type() != Json::objectValue, false);
    EVS_CHECK(!jResult.isMember("stop_time"), false);
    EVS_CHECK(!jResult["stop_time"].isInt64(), false);
    const long lEndTime = static_cast<long>(jResult["stop_time"].asInt64());
    std::string strEndTime;
    EVS_CHECK_AS(0 > VORN_JSON_DB::convert2ReadableTime(lEndTime, strEndTime, VORN_TIME_FORMAT_FOR_MAIL),
                 kEndTimeCheck, false);
    EVS_CHECK(0 > VLIBCSzHashSetValue(hash.address(), "%END_TIME%", strEndTime.c_str()), false);
    return true;
}

// How the run ended: its exit code and the words for its exit type.
bool putExitCode(evs::HashHandle& hash, Json::Value& jResult)
{
    EVS_CHECK(jResult.type() != Json::objectValue, false);
    EVS_CHECK(!jResult.isMember("exit_info"), false);
    EVS_CHECK(jResult["exit_info"].type() != Json::objectValue && jResult["exit_info"].type() != Json::arrayValue &&
                  jResult["exit_info"].type() != Json::nullValue,
              false);
    Json::Value& jExit = jResult["exit_info"];
    EVS_CHECK(jExit.type() != Json::objectValue, false);
    EVS_CHECK(!jExit.isMember("exit_type"), false);
    EVS_CHECK(!jExit["exit_type"].isString(), false);
    std::string strExitType = jExit["exit_type"].asString();
    std::string strExitCode;
    if (jExit.isMember("exit_code")) {
        EVS_CHECK(!jExit["exit_code"].isInt(), false);
        strExitCode = myto_string(jExit["exit_code"].asInt());
    }
    std::string strExitText;
    if (0 > getExitTypeString(strExitType, strExitText)) {
        EVS_ERROR("get exit type string failed, exit type=%s", strExitType.c_str());
    } else {
        strExitCode += " (" + strExitText + ")";
    }
    // A run a person stopped, its time limit ended or that ran nothing says so
    // (ordinary ends carry no reason and read as they always have).
    const Json::Value& jReason = static_cast<const Json::Value&>(jResult)["end_reason"];
    if (jReason.isString() && !jReason.asString().empty()) {
        strExitCode += ", " + evs::endReasonPhrase(jReason.asString());
    }
    EVS_CHECK(0 > VLIBCSzHashSetValue(hash.address(), "%EXIT_CODE%", strExitCode.c_str()), false);
    return true;
}

// The user the launch gave the run directory to: the owner in the task
// document the run was launched with; -1 when it names none.
long long runOwnerOf(const Json::Value& jLaunched)
{
    const Json::Value& jOwner = jLaunched.isObject() ? jLaunched["owner"] : Json::Value::nullSingleton();
    return jOwner.isUInt() ? static_cast<long long>(jOwner.asUInt()) : -1;
}

// The head of the run's output, from its run directory or its fallback file.
bool putOutput(evs::HashHandle& hash, Json::Value& jTask, Json::Value& jResult, Json::Value& jConfig,
               const std::string& strTaskName, const Json::Value& jLaunched)
{
    // The run directory is found by the walk from the share, making nothing;
    // it may be the run's owner's (the launch gave it to him), every
    // directory above it must be root's and closed to others. The task's
    // owner now may be another user: his directories are not the run's.
    std::string strContent;
    evs::RunPlace place;
    const long long llOwner = runOwnerOf(jLaunched);
    // Under the name the run had: a task renamed while it ran keeps its
    // run's files where they were made.
    const Json::Value& jRunTask = static_cast<const Json::Value&>(jResult)["task_name"];
    const std::string strRunTask = jRunTask.isString() ? jRunTask.asString() : strTaskName;
    int iWhere = 0;
    EVS_CHECK_AS(0 > (iWhere = evs::locateRunDirectory(jConfig, strRunTask, evs::runDirNameOf(jResult), false,
                                                       llOwner, place)),
                 kRunDirCheck, false);
    if (iWhere == 0) {
        EVS_CHECK_AS(0 > loadOutputHeadAt(place.dir.get(), "output.log", strContent), kRunOutputCheck, false);
    } else if (iWhere == 1 && jTask.isMember("strOutputPath_tmp")) {
        EVS_CHECK(!jTask["strOutputPath_tmp"].isString(), false);
        EVS_CHECK_AS(0 > loadTempOutputHead(jTask, jTask["strOutputPath_tmp"].asString(), strContent),
                     kTempOutputCheck, false);
    }
    replaceZeroBytes(strContent);
    EVS_CHECK(0 > VLIBCSzHashSetValue(hash.address(), "%OUT_PUT%", strContent.c_str()), false);
    return true;
}

// One mail to each address of the list; a failed one leaves the others.
bool sendMails(const std::string& strMailList, evs::HashHandle& hash, evs::ListHandle& list, Json::Value& jResult)
{
    // The split may grow the list into a new block, so it goes through the owner.
    EVS_CHECK_AS(0 > VLIBCStrTok(strMailList.c_str(), ",", list.address()), kAddressesCheck, false);
    VLIBC_SZLIST* pslList = list.get();

    for (int i = 0; i < pslList->nItem; ++i) {
        const char* szAddress = VLIBCSzListGet(pslList, i);
        if (szAddress == nullptr || *szAddress == '\0') {
            continue;
        }
        EVS_DIAG("send mail to %s\n", szAddress);
        if (0 != VORNMailSendMessageWithoutBlock(kTemplateKey, hash.address(), szAddress, 0)) {
            // The other addresses still get theirs.
            EVS_ERROR("send mail failed, address=%s", szAddress);
            evs::noteMailFailure(jResult, evs::mailFailureText(szAddress));
        }
    }
    return true;
}

}  // namespace

int notifyTaskComplete(Json::Value& jTask, Json::Value& jResult, Json::Value& jConfig, const Json::Value* pjLaunched)
{
    // Released on every way out, also when nothing was allocated.
    evs::HashHandle hash;
    evs::ListHandle list;

    std::string strMailList;
    const int iWanted = mailWanted(jTask, jResult, strMailList);
    if (iWanted <= 0) {
        return iWanted;
    }

    *hash.address() = VLIBCSzHashAlloc(512);
    if (!hash.get()) {
        EVS_LOCATED("malloc hash failed");
        return -1;
    }
    *list.address() = VLIBCSzListAlloc(512);
    if (!list.get()) {
        EVS_LOCATED("malloc list failed");
        return -1;
    }

    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(!jTask.isMember("task_name"), -1);
    EVS_CHECK(!jTask["task_name"].isString(), -1);
    const std::string strTaskName = jTask["task_name"].asString();
    EVS_CHECK(0 > VLIBCSzHashSetValue(hash.address(), "%TASK%", strTaskName.c_str()), -1);

    // A mail that was due and cannot be made is said on the result too: the
    // engine's log alone leaves the readers of results none the wiser.
    const auto notMade = [&](const char* szWhy) {
        evs::noteMailFailure(jResult, "mail to " + strMailList + " not sent: " + szWhy);
        return -1;
    };
    if (!putTimes(hash, jResult) || !putExitCode(hash, jResult)) {
        return notMade("the run's record has no usable times or exit");
    }
    if (!putOutput(hash, jTask, jResult, jConfig, strTaskName, pjLaunched != nullptr ? *pjLaunched : jTask)) {
        return notMade("the run's output could not be read safely (the engine's log says why)");
    }
    return sendMails(strMailList, hash, list, jResult) ? 0 : -1;
}
