// Completion mail and the stand-in's mail hand-over, with the fixture's fake
// sendmail recording every message it is handed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/sandbox.h"
#include "vorn/vlibc.h"
#include "vorn/vornsys.h"

using evstest::exists;
using evstest::readFile;
using evstest::writeFile;

namespace {

// One record of the fake sendmail's log as parseLog cuts it: the first line becomes strArgs, the
// rest strMessage. A record of a single line leaves strMessage empty.
struct Delivery {
    std::string strArgs;     // what sendmail was given
    std::string strMessage;  // what it read on standard input
};

// The hand-over stamp of a message: the Message-ID's seconds, nanoseconds and
// per-process sequence number.
std::tuple<long long, long long, long long> handOverStamp(const std::string& strMessage)
{
    // What sscanf does not reach stays 0, so a message without the header gets the stamp (0, 0, 0)
    // and sorts before the stamped ones.
    long long llSec = 0, llNsec = 0, llPid = 0, llSeq = 0;
    const size_t i = strMessage.find("Message-ID: <");
    if (i != std::string::npos) {
        // The header's order is seconds, nanoseconds, process id, sequence: "Message-ID:
        // <1700000000.5.321.2@" gives the stamp (1700000000, 5, 2).
        sscanf(strMessage.c_str() + i, "Message-ID: <%lld.%lld.%lld.%lld@", &llSec, &llNsec, &llPid, &llSeq);
    }
    // The process id is read only to get past it. Time comes first in the comparison; the sequence
    // number decides between two messages with the same nanosecond.
    return std::make_tuple(llSec, llNsec, llSeq);
}

// Counts separators, not messages begun: a record still being written does not count until its
// closing line is in the log. deliveries() polls on this number, so it does not parse half a
// message.
size_t countRecords(const std::string& strLog)
{
    size_t n = 0;
    for (size_t i = strLog.find("\n----\n"); i != std::string::npos; i = strLog.find("\n----\n", i + 1)) {
        ++n;
    }
    return n;
}

// Addresses the library handed over, from its "send mail to" lines.
std::vector<std::string> handOversIn(const std::string& strLog)
{
    std::vector<std::string> addresses;
    const std::string strMark = " send mail to ";
    for (size_t i = strLog.find(strMark); i != std::string::npos; i = strLog.find(strMark, i + 1)) {
        const size_t iBegin = i + strMark.size();
        // The address runs to the end of its line. On a last line without a newline, find answers
        // npos and the length comes out huge, which substr cuts down to the rest of the text.
        addresses.push_back(strLog.substr(iBegin, strLog.find('\n', iBegin) - iBegin));
    }
    return addresses;
}

// Counts the hand-overs the library answered with a failure line. noteHandOvers subtracts this
// from the number of "send mail to" lines, so each failure line must have its own "send mail to"
// line in the same log; the difference is unsigned.
size_t refusedIn(const std::string& strLog)
{
    size_t n = 0;
    for (size_t i = strLog.find("send mail failed, address="); i != std::string::npos;
         i = strLog.find("send mail failed, address=", i + 1)) {
        ++n;
    }
    return n;
}

// Splits the log at its separators and sorts the records by hand-over. Text after the last
// separator is not a complete record and is left out.
std::vector<Delivery> parseLog(const std::string& strLog)
{
    std::vector<Delivery> deliveries;
    size_t iStart = 0;
    for (size_t iEnd = strLog.find("\n----\n"); iEnd != std::string::npos;
         iEnd = strLog.find("\n----\n", iStart)) {
        const std::string strRecord = strLog.substr(iStart, iEnd - iStart);
        // Without a newline iNl is npos, and the substr below then takes the whole record as
        // arguments.
        const size_t iNl = strRecord.find('\n');
        Delivery d;
        d.strArgs = strRecord.substr(0, iNl);
        d.strMessage = iNl == std::string::npos ? "" : strRecord.substr(iNl + 1);
        deliveries.push_back(d);
        // 6 is the length of "\n----\n", so the next record begins right behind the separator.
        iStart = iEnd + 6;
    }
    // Hand-overs are detached, so messages may reach sendmail in any order;
    // the Message-ID carries the hand-over order.
    std::stable_sort(deliveries.begin(), deliveries.end(), [](const Delivery& a, const Delivery& b) {
        // Tests pair got[i] with the i-th hand-over, which holds only through this comparison.
        // Records with equal stamps keep their order in the log, the sort being stable.
        return handOverStamp(a.strMessage) < handOverStamp(b.strMessage);
    });
    return deliveries;
}

// The first empty line ends the headers; later empty lines belong to the body. A message without
// one has an empty body here.
std::string bodyOf(const std::string& strMessage)
{
    const size_t i = strMessage.find("\n\n");
    return i == std::string::npos ? "" : strMessage.substr(i + 2);
}

std::string headersOf(const std::string& strMessage)
{
    // The 1 keeps the newline of the last header, so a search for a whole line such as
    // "MIME-Version: 1.0\n" finds it in last place too. Without an empty line npos + 1 wraps to 0
    // and the answer is an empty string.
    return strMessage.substr(0, strMessage.find("\n\n") + 1);
}

// Expected times come from the engine's own conversion in the mail format, so the tests do not
// depend on the time zone of the machine.
std::string mailTime(long lTime)
{
    std::string str;
    // EXPECT, as the ASSERT macros return without a value and so cannot be used in a function that
    // returns one.
    EXPECT_EQ(VORN_JSON_DB::convert2ReadableTime(lTime, str, VORN_TIME_FORMAT_FOR_MAIL), 0);
    return str;
}

Json::Value exitInfo(const char* szType, int iCode)
{
    Json::Value j(Json::objectValue);
    j["exit_type"] = szType;
    // A negative code means no exit_code member at all, which is how the "continue" cases get a
    // result with an exit type but no number.
    if (iCode >= 0) {
        j["exit_code"] = iCode;
    }
    return j;
}

// Fixed times make bodies and paths predictable: kStart is also the name of the run directory in
// the tests that read output from a share, and the run lasts 65 s.
constexpr int kStart = 1700000000;
constexpr int kStop = 1700000065;

// Drives the completion step and checks both ends of it: the library's log says which addresses
// were handed over, the fake sendmail's log what arrived. Hand-overs are detached, so the two meet
// in nAccepted: notify() adds to it from the captured log, and deliveries() waits until that many
// records are there.
class MailTest : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        installFakeSendmail();
    }

    // Notes the hand-overs of a captured log: their addresses in call order,
    // and how many the stand-in accepted (and so will reach sendmail).
    void noteHandOvers(const std::string& strLog)
    {
        const std::vector<std::string> addresses = handOversIn(strLog);
        handOvers.insert(handOvers.end(), addresses.begin(), addresses.end());
        // With four addresses of which three are refused, handOvers grows by 4 and nAccepted by 1;
        // waiting for all four would run into the deadline of deliveries().
        nAccepted += addresses.size() - refusedIn(strLog);
    }

    // A task that is only handed to the step, not stored. strMail is the raw list, commas
    // included; blIfError asks for mail on failed runs only.
    Json::Value mailTask(const std::string& strMail, bool blIfError = false) const
    {
        Json::Value t = task("Backup");
        t["notify_enable"] = true;
        t["notify_if_error"] = blIfError;
        t["notify_mail"] = strMail;
        return t;
    }

    // A finished run of "Backup". A null jExit leaves exit_info out altogether, which is another
    // case than an exit_info object without members.
    static Json::Value result(const Json::Value& jExit)
    {
        Json::Value r(Json::objectValue);
        r["task_name"] = "Backup";
        r["start_time"] = kStart;
        r["stop_time"] = kStop;
        if (!jExit.isNull()) {
            r["exit_info"] = jExit;
        }
        return r;
    }

    // Runs the step with standard output captured; answers its result.
    int notify(Json::Value jTask, Json::Value jResult, std::string* pstrLog = nullptr)
    {
        // The "send mail to" diagnostics show every hand-over.
        blDebugOutput = true;
        evstest::StdoutCapture capture;
        // Task and result are this function's own copies, so what the step writes to them is lost
        // to the caller. Tests that look at mail_failure call notifyTaskComplete themselves.
        const int iResult = notifyTaskComplete(jTask, jResult, jSection);
        const std::string strLog = capture.take();
        // Noted whatever the step answered, so a test that expects -1 can still check that no
        // address was handed over.
        noteHandOvers(strLog);
        if (pstrLog != nullptr) {
            *pstrLog = strLog;
        }
        return iResult;
    }

    // What sendmail got, in hand-over order, once the expected number of
    // detached hand-overs has arrived (waiting at most 10 s for them).
    std::vector<Delivery> deliveries(size_t nExpected) const
    {
        // The steady clock keeps the limit at 10 s even if the system time is set meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Ends as soon as enough complete records are there, and at once when none is expected.
        // When time runs out, whatever arrived is returned and the caller's check of the size
        // fails.
        while (countRecords(readFile(mailLog())) < nExpected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Read anew and parsed whole, so records beyond the expected number are returned too and
        // show up in the size.
        return parseLog(readFile(mailLog()));
    }
    // Waits for what notify() or noteHandOvers counted as accepted. Tests that call the library
    // directly have counted nothing and must pass the number themselves.
    std::vector<Delivery> deliveries() const { return deliveries(nAccepted); }

    // Store open, runs kept on the share "logs".
    void runsOnTheShare()
    {
        addShare("logs", root + "/shares/logs");
        openStore();
        Json::Value jSettings = evstest::parseJson(R"({"type": "evornscheduler", "output_path": "logs"})");
        // A failing ASSERT in a helper leaves only the helper; the test itself goes on.
        ASSERT_EQ(configSet(jSettings), 0);
    }
    // The task, stored, mailing strMail when a run fails.
    Json::Value mailedOnFailure(Json::Value t, const std::string& strMail)
    {
        t["notify_enable"] = true;
        t["notify_if_error"] = true;
        t["notify_mail"] = strMail;
        // Stored as well as returned: the run loop gets the returned copy, while another process
        // can change the stored one by its name.
        storeTask(t);
        return t;
    }

    // The body of the one mail of a failed run whose output, in the fallback
    // file strName of /tmp, is strData.
    std::string bodyMailedFor(const std::string& strName, const std::string& strData)
    {
        const std::string strOutput = path("/tmp/" + strName);
        writeFile(strOutput, strData);
        Json::Value t = mailTask("ops@example.test");
        // This key tells the step where the output lies when the settings section names no
        // output_path.
        t["strOutputPath_tmp"] = strOutput;
        EXPECT_EQ(notify(t, result(exitInfo("normal", 1))), 0);
        const std::vector<Delivery> got = deliveries();
        EXPECT_EQ(got.size(), 1u);
        // Keeps got[0] from being read when no mail arrived; the EXPECT above has recorded the
        // failure but does not stop the function.
        return got.empty() ? std::string() : bodyOf(got[0].strMessage);
    }

    // Addresses in call order, refused ones included. Tests with several cases clear it before
    // each to look at one case alone.
    std::vector<std::string> handOvers;
    // Counts towards the whole mail log, which grows over the test, so DecisionTable clears
    // handOvers between its cases but leaves this sum standing.
    size_t nAccepted = 0;

    // The settings section the run loop passes: no output_path, so output is
    // in the fallback location.
    Json::Value jSection = Json::Value(Json::objectValue);
};

// --- decision table --------------------------------------------------------

struct DecisionCase {
    const char* szName;
    // Becomes the task's notify_if_error.
    bool blIfError;
    Json::Value jExit;     // null: the result has no exit_info
    int iResult;
    // Whether one hand-over is expected; the list used has a single address, so it is one or none.
    bool blMail;
    const char* szLogged;  // text the log must hold, "" for none
};

// With notify_if_error off, a run mails however it ended. With it on, only a normal exit with code
// 0 stays quiet; a signal, a stop and a continue count as failures. A result the step cannot judge
// or describe gives -1 and no mail, whatever the flag.
TEST_F(MailTest, DecisionTable)
{
    const DecisionCase cases[] = {
        {"not if error, normal 0", false, exitInfo("normal", 0), 0, true, ""},
        {"not if error, by signal", false, exitInfo("by_signal", 9), 0, true, ""},
        {"if error, normal 0", true, exitInfo("normal", 0), 0, false, "exit status != 0, need not notify"},
        {"if error, normal 1", true, exitInfo("normal", 1), 0, true, ""},
        {"if error, by signal", true, exitInfo("by_signal", 9), 0, true, ""},
        {"if error, stop", true, exitInfo("stop", 19), 0, true, ""},
        {"if error, continue", true, exitInfo("continue", -1), 0, true, ""},
        {"if error, no exit type", true, Json::Value(Json::objectValue), -1, false,
         "Failed [!jExit.isMember(\"exit_type\")]"},
        {"not if error, no exit type", false, Json::Value(Json::objectValue), -1, false,
         "Failed [!jExit.isMember(\"exit_type\")]"},
        // A mail is due, but a result without exit information cannot fill it.
        {"if error, no exit_info", true, Json::Value(), -1, false, "Failed [!jResult.isMember(\"exit_info\")]"},
    };
    blDebugOutput = true;
    size_t nMails = 0;
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // Cleared so that the size below is that of this case alone, while nMails adds up over the
        // table.
        handOvers.clear();
        std::string strLog;
        EXPECT_EQ(notify(mailTask("ops@example.test", c.blIfError), result(c.jExit), &strLog), c.iResult);
        EXPECT_EQ(handOvers.size(), c.blMail ? 1u : 0u);
        nMails += c.blMail ? 1 : 0;
        if (*c.szLogged != '\0') {
            EXPECT_NE(strLog.find(c.szLogged), std::string::npos) << strLog;
        }
    }
    // Six of the cases mail. A record too few or too many in sendmail's log shows here, even if
    // the library's own log looked right.
    EXPECT_EQ(deliveries().size(), nMails);
}

// notify_enable is looked at before the other members: a task without it, or with it off, gives 0
// although it has no address list and the run failed.
TEST_F(MailTest, NotifyDisabledIsSilentWhateverElseIsMissing)
{
    blDebugOutput = true;
    Json::Value jBare = task("Backup");
    Json::Value jOff = task("Backup");
    jOff["notify_enable"] = false;
    for (Json::Value* pTask : {&jBare, &jOff}) {
        std::string strLog;
        EXPECT_EQ(notify(*pTask, result(exitInfo("normal", 1)), &strLog), 0);
        // Not one diagnostic line may appear, even with debug output on.
        EXPECT_EQ(strLog, "");
    }
    // notify() works on a copy, so this checks the premise of the test: the fixture's task really
    // comes without the member.
    EXPECT_FALSE(jBare.isMember("notify_enable"));
    EXPECT_TRUE(handOvers.empty());
}

// A missing member is an error and gives -1, while a list that is present but empty is a valid
// setting with nobody to write to and gives 0. The run ends with code 1, so a mail would be due in
// each case.
TEST_F(MailTest, FailedChecksAndEmptyAddressList)
{
    blDebugOutput = true;
    struct Case {
        const char* szName;
        // An empty string removes nothing.
        const char* szDrop;     // member removed from the task
        const char* szMail;
        int iResult;
        const char* szLogged;
    } cases[] = {
        {"notify_if_error missing", "notify_if_error", "ops@example.test", -1,
         "Failed [!jTask.isMember(\"notify_if_error\")]"},
        {"notify_mail missing", "notify_mail", "", -1, "Failed [!jTask.isMember(\"notify_mail\")]"},
        {"empty address list", "", "", 0, "no mail address, need not notify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        Json::Value t = mailTask(c.szMail);
        if (*c.szDrop != '\0') {
            t.removeMember(c.szDrop);
        }
        std::string strLog;
        EXPECT_EQ(notify(t, result(exitInfo("normal", 1)), &strLog), c.iResult);
        EXPECT_NE(strLog.find(c.szLogged), std::string::npos) << strLog;
    }
    // A task that is an array and not an object must make the step fail as well, not just one with
    // members missing.
    Json::Value jNotObject(Json::arrayValue);
    EXPECT_EQ(notify(jNotObject, result(exitInfo("normal", 1))), -1);
    EXPECT_TRUE(handOvers.empty());
}

// --- recipients --------------------------------------------------------------

TEST_F(MailTest, OneHandOverPerAddressInListOrderSkippingEmptyItems)
{
    blDebugOutput = true;
    std::string strLog;
    // Split at its commas the list has five items, the first, third and last of them empty. Two
    // addresses are left, and the empty items are neither handed over nor treated as errors.
    ASSERT_EQ(notify(mailTask(",first@example.test,,second@example.test,"), result(exitInfo("normal", 1)), &strLog),
              0);
    // This is the order of the calls, taken from the library's log; the checks on got[] below
    // compare what sendmail received, put back in that order by the Message-ID.
    EXPECT_EQ(handOvers, (std::vector<std::string>{"first@example.test", "second@example.test"}));
    EXPECT_NE(strLog.find("send mail to first@example.test\n"), std::string::npos) << strLog;

    const std::vector<Delivery> got = deliveries();
    ASSERT_EQ(got.size(), 2u);
    // With -i sendmail does not take a line holding a single dot for the end of the message, so
    // output with such a line arrives whole. The recipient follows as an argument of its own.
    EXPECT_EQ(got[0].strArgs, "ARGS:-i first@example.test");
    EXPECT_EQ(got[1].strArgs, "ARGS:-i second@example.test");
    EXPECT_NE(got[0].strMessage.find("To: first@example.test\n"), std::string::npos);
    EXPECT_NE(got[1].strMessage.find("To: second@example.test\n"), std::string::npos);
    // The same variables go to every recipient.
    EXPECT_EQ(bodyOf(got[0].strMessage), bodyOf(got[1].strMessage));
}

TEST_F(MailTest, RefusedAddressIsNotHandedOverAndTheOthersStillAre)
{
    std::string strLog;
    // The first address begins with a dash and would be read by sendmail as an option, the second
    // holds a space, the last has no at sign. The step still answers 0: a refused address does not
    // fail it or stop the addresses after it.
    ASSERT_EQ(notify(mailTask("-oQ/tmp/x@evil.test,a b@example.test,ok@example.test,no-at-sign"),
                     result(exitInfo("normal", 1)), &strLog),
              0);
    // All four are here because the "send mail to" line is logged for refused addresses too. Three
    // failure lines bring nAccepted to 1, which is what deliveries() waits for.
    EXPECT_EQ(handOvers.size(), 4u);
    const std::vector<Delivery> got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].strArgs, "ARGS:-i ok@example.test");
    EXPECT_NE(strLog.find("send mail failed, address=-oQ/tmp/x@evil.test"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("send mail failed, address=no-at-sign"), std::string::npos) << strLog;
}

// The reason kept on the result names what the hand-over refused: an
// address or a sender it does not take is no failed hand-over.
TEST_F(MailTest, FailureReasonNamesTheRefusedAddressOrSender)
{
    const std::string strConf = path("/usr/vorn/etc/mail.conf");
    const std::string strSendmail = root + "/fake-sendmail";
    // Four cases have a good sender and a bad address, two a good address and a bad sender, so the
    // reason expected can come from one side only.
    struct Case {
        const char* szAddress;
        const char* szFrom;
        std::string strReason;
    } cases[] = {
        {"a;b@example.test", "scheduler@test.local", "not a plain mail address"},
        {"(x)@example.test", "scheduler@test.local", "not a plain mail address"},
        {"q\"u@example.test", "scheduler@test.local", "not a plain mail address"},
        {"esc\x1b@example.test", "scheduler@test.local", "not a plain mail address"},
        {"ok@example.test", "sched uler@test.local", "no from= sender address in " + strConf},
        {"ok@example.test", "no-at-sign", "no from= sender address in " + strConf},
    };
    for (const Case& c : cases) {
        // Written before each call: a new sender takes effect at the next hand-over, in the same
        // process.
        writeFile(strConf, "sendmail=" + strSendmail + "\nfrom=" + c.szFrom + "\n");
        Json::Value jTask = mailTask(c.szAddress);
        Json::Value jResult = result(exitInfo("normal", 1));
        evstest::StdoutCapture capture;
        // Called directly, since notify() would leave mail_failure on its own copy of the result.
        // The answer is 0 although no mail went out: the failure is told on the result, not by the
        // return value.
        ASSERT_EQ(notifyTaskComplete(jTask, jResult, jSection), 0);
        capture.take();
        EXPECT_EQ(jResult["mail_failure"].asString(),
                  std::string("mail to ") + c.szAddress + " not sent: " + c.strReason)
            << c.szAddress << " from " << c.szFrom;
    }
    // No waiting is needed: with each hand-over refused, the fake sendmail has not been run and
    // its log does not exist.
    EXPECT_FALSE(exists(mailLog()));
}

// --- variables ---------------------------------------------------------------

TEST_F(MailTest, VariablesFilledFromTheFallbackOutputFile)
{
    const std::string strOutput = path("/tmp/evornscheduler.output.4242");
    writeFile(strOutput, "line one\nline two\n");
    Json::Value t = mailTask("ops@example.test");
    t["strOutputPath_tmp"] = strOutput;
    ASSERT_EQ(notify(t, result(exitInfo("normal", 1))), 0);

    const std::vector<Delivery> got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    const std::string strHeaders = headersOf(got[0].strMessage);
    EXPECT_NE(strHeaders.find("From: scheduler@test.local\n"), std::string::npos) << strHeaders;
    EXPECT_NE(strHeaders.find("Subject: [Task Scheduler] Task Backup completed\n"), std::string::npos) << strHeaders;
    // The newline in front makes sure that Date begins a line. Its value is not compared, as it
    // differs from one test run to the next.
    EXPECT_NE(strHeaders.find("\nDate: "), std::string::npos) << strHeaders;
    EXPECT_NE(strHeaders.find("MIME-Version: 1.0\n"), std::string::npos) << strHeaders;
    EXPECT_NE(strHeaders.find("Content-Type: text/plain; charset=UTF-8\n"), std::string::npos) << strHeaders;
    // The whole body is compared, so a change to the template's wording or spacing shows here. The
    // output ends with its own newline, and the template adds one more after it.
    EXPECT_EQ(bodyOf(got[0].strMessage),
              "The scheduled task \"Backup\" has completed.\n\n"
              "Started:   " + mailTime(kStart) + "\n"
              "Ended:     " + mailTime(kStop) + "\n"
              "Exit code: 1 (Normal exit)\n\n"
              "Output:\nline one\nline two\n\n");
}

TEST_F(MailTest, ExitCodeTextForEachExitType)
{
    // A signal, a stop and a continue share one text. Without an exit_code the number is empty,
    // hence the two spaces in the third line; "Normal" shows that the type is compared with its
    // case.
    const struct {
        Json::Value jExit;
        const char* szLine;
    } cases[] = {
        {exitInfo("by_signal", 9), "Exit code: 9 (Ended by signal)\n"},
        {exitInfo("stop", 19), "Exit code: 19 (Ended by signal)\n"},
        {exitInfo("continue", -1), "Exit code:  (Ended by signal)\n"},
        // An exit type without localized text: the bare code.
        {exitInfo("Normal", 3), "Exit code: 3\n"},
    };
    for (const auto& c : cases) {
        // Mail is asked for on failure only, so the table also shows that each of these results
        // counts as failed.
        ASSERT_EQ(notify(mailTask("ops@example.test", true), result(c.jExit)), 0);
    }
    const std::vector<Delivery> got = deliveries();
    ASSERT_EQ(got.size(), std::size(cases));
    // The i-th mail belongs to the i-th case because deliveries() sorts by hand-over.
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NE(got[i].strMessage.find(cases[i].szLine), std::string::npos) << got[i].strMessage;
    }
}

// A result with an end reason says it after the exit code; one without reads
// as it always has.
TEST_F(MailTest, ExitCodeTextSaysTheEndReason)
{
    // The reason is appended to the exit code line. For "stopped:page" the part after the colon
    // goes into the parentheses, and the newline in each expected text shows that nothing follows
    // it.
    const struct {
        const char* szReason;
        const char* szLine;
    } cases[] = {
        {"time_limit", "Exit code: 15 (Ended by signal), ended by its time limit\n"},
        {"stopped:page", "Exit code: 15 (Ended by signal), stopped by the administrator (page)\n"},
        {"", "Exit code: 15 (Ended by signal)\n"},
    };
    for (const auto& c : cases) {
        Json::Value jResult = result(exitInfo("by_signal", 15));
        // An empty reason stands for a result without the end_reason member, not for one with an
        // empty value.
        if (*c.szReason != '\0') {
            jResult["end_reason"] = c.szReason;
        }
        ASSERT_EQ(notify(mailTask("ops@example.test", true), jResult), 0);
    }
    const std::vector<Delivery> got = deliveries();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NE(got[i].strMessage.find(cases[i].szLine), std::string::npos) << got[i].strMessage;
    }
}

TEST_F(MailTest, OutputFromTheRunDirectoryOnTheShare)
{
    addShare("logs", root + "/shares/logs");
    // The first part names the share, the rest a directory in it. With the task's name and start
    // time the file is shares/logs/tasks/Backup/1700000000/output.log under the sandbox's root.
    jSection["output_path"] = "logs/tasks";
    const std::string strRunDir = root + "/shares/logs/tasks/Backup/" + std::to_string(kStart) + "/";
    ASSERT_EQ(evstest::sh("mkdir -p '" + strRunDir + "'"), 0);
    writeFile(strRunDir + "output.log", "kept on the share\n");
    Json::Value t = mailTask("ops@example.test");
    // Not read when the output is on the share.
    t["strOutputPath_tmp"] = path("/tmp/evornscheduler.output.1");
    // The file exists and has other text, so reading the wrong place would show in the body
    // instead of passing as empty output.
    writeFile(path("/tmp/evornscheduler.output.1"), "fallback text\n");
    ASSERT_EQ(notify(t, result(exitInfo("normal", 1))), 0);

    const std::vector<Delivery> got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(bodyOf(got[0].strMessage).find("Output:\nkept on the share\n"), std::string::npos);
    EXPECT_EQ(bodyOf(got[0].strMessage).find("fallback text"), std::string::npos);
}

// Runs of one task in one second: each mail carries its own run's output,
// from the directory its result names (run_dir); a result without one is
// read where its start time puts it.
TEST_F(MailTest, EachRunOfOneSecondMailsItsOwnOutput)
{
    addShare("logs", root + "/shares/logs");
    jSection["output_path"] = "logs/tasks";
    const std::string strTaskDir = root + "/shares/logs/tasks/Backup/";
    const std::string strStart = std::to_string(kStart);
    // Two runs that started in the same second: the second one's directory is 1700000000.1.
    ASSERT_EQ(evstest::sh("mkdir -p '" + strTaskDir + strStart + "' '" + strTaskDir + strStart + ".1'"), 0);
    writeFile(strTaskDir + strStart + "/output.log", "first run\n");
    writeFile(strTaskDir + strStart + ".1/output.log", "second run\n");
    // nullptr leaves run_dir out, "" names the plain directory 1700000000, ".1" the second one.
    // The first two must lead to the same file.
    const char* const runDirs[] = {nullptr, "", ".1"};
    const char* const outputs[] = {"first run", "first run", "second run"};
    for (const char* szRunDir : runDirs) {
        Json::Value jResult = result(exitInfo("normal", 1));
        if (szRunDir != nullptr) {
            jResult["run_dir"] = strStart + szRunDir;
        }
        Json::Value t = mailTask("ops@example.test");
        ASSERT_EQ(notify(t, jResult), 0);
    }
    const std::vector<Delivery> got = deliveries();
    ASSERT_EQ(got.size(), std::size(outputs));
    // A multiset, as "first run" is expected twice and a set would let one of them go missing
    // unnoticed.
    std::multiset<std::string> seen;
    for (const Delivery& d : got) {
        const std::string strBody = bodyOf(d.strMessage);
        // A body with neither output goes into the set whole, so the failing comparison prints
        // what was mailed.
        seen.insert(strBody.find("Output:\nsecond run\n") != std::string::npos ? "second run"
                    : strBody.find("Output:\nfirst run\n") != std::string::npos ? "first run"
                                                                                : strBody);
    }
    EXPECT_EQ(seen, std::multiset<std::string>(std::begin(outputs), std::end(outputs)));
}

// Output that is not there does not hold back the mail: the step answers 0 and leaves the place
// empty. Output that is there but reached through a link is refused instead, see
// OutputThroughALinkIsRefused.
TEST_F(MailTest, MissingOutputFileGivesEmptyOutput)
{
    addShare("logs", root + "/shares/logs");
    Json::Value jShare = jSection;
    jShare["output_path"] = "logs";
    Json::Value t = mailTask("ops@example.test");
    Json::Value tFallback = t;
    tFallback["strOutputPath_tmp"] = path("/tmp/evornscheduler.output.gone");
    ASSERT_EQ(notify(t, result(exitInfo("normal", 1))), 0);          // fallback, no working key
    ASSERT_EQ(notify(tFallback, result(exitInfo("normal", 1))), 0);  // fallback, file gone
    // notify() passes jSection to the step, so from here on the output is looked for on the share;
    // the two calls above ran with no output_path.
    jSection = jShare;
    ASSERT_EQ(notify(t, result(exitInfo("normal", 1))), 0);          // share, no output.log

    const std::vector<Delivery> got = deliveries();
    ASSERT_EQ(got.size(), 3u);
    for (const Delivery& d : got) {
        const std::string strBody = bodyOf(d.strMessage);
        // "Output:\n\n" is 9 characters long. The body ending in it means that nothing stands
        // between the heading and the template's last newline.
        EXPECT_EQ(strBody.substr(strBody.size() - 9), "Output:\n\n") << strBody;
    }
}

TEST_F(MailTest, OutputIsCappedAtOneMebibyteWithALineSayingWhatWasLeftOut)
{
    const size_t kCap = 1024 * 1024;
    const std::string strTail = "TAIL-NOT-MAILED\n";
    // One byte short of the cap, so that the newline added next is the last byte to be mailed. The
    // 100 tail lines of 16 bytes then lie wholly beyond it.
    std::string strData(kCap - 1, 'a');
    strData += '\n';
    for (int i = 0; i < 100; ++i) {
        strData += strTail;
    }
    const std::string strBody = bodyMailedFor("evornscheduler.output.big", strData);
    // 8 is the length of "Output:\n", so iOutput is the first byte of the output.
    const size_t iOutput = strBody.find("Output:\n") + 8;
    EXPECT_EQ(strBody.substr(iOutput, kCap), strData.substr(0, kCap));
    // 100 lines of 16 bytes make "1600 more bytes". The mailed part already ends in a newline, so
    // the line about the cut follows without another one.
    EXPECT_EQ(strBody.substr(iOutput + kCap),
              "[output cut: " + std::to_string(100 * strTail.size()) + " more bytes left out]\n\n");
    EXPECT_EQ(strBody.find("TAIL-NOT-MAILED"), std::string::npos);
}

// A zero byte (binary output, a list of names split by NUL) cannot go into
// a mail's text: it is shown as U+FFFD, and what follows it is still mailed,
// the line about what was left out too.
TEST_F(MailTest, OutputPastAZeroByteIsMailed)
{
    const size_t kCap = 1024 * 1024;
    // The length must be given: made from the literal alone, the string would end at the zero
    // byte. 5 + 1 + 7 bytes are 13.
    std::string strData("first\0second\n", 13);
    // Fills the head up to exactly the cap, so the 16 bytes added next are the ones left out.
    strData += std::string(kCap - strData.size(), 'c');
    strData += "TAIL-NOT-MAILED\n";
    const std::string strBody = bodyMailedFor("evornscheduler.output.nul", strData);
    EXPECT_EQ(strBody.find('\0'), std::string::npos);
    const size_t iOutput = strBody.find("Output:\n") + 8;
    // The one zero byte has become the 3 bytes of U+FFFD in UTF-8, so the 13 bytes are now 15.
    EXPECT_EQ(strBody.substr(iOutput, 15), "first\xEF\xBF\xBDsecond\n") << strBody.substr(0, 300);
    // The whole head, its zero byte 3 bytes long now, then the line.
    ASSERT_GE(strBody.size(), iOutput + kCap + 2);
    // The cap counts bytes of the file, before the replacement, so the mailed head is 2 bytes
    // longer than the cap. It ends in 'c', not in a newline, hence the newline before the line
    // about the cut.
    EXPECT_EQ(strBody.substr(iOutput + kCap + 2), "\n[output cut: 16 more bytes left out]\n\n");
}

// The boundary itself: 1048576 bytes are mailed in full, without a line about a cut. One byte more
// would be over the cap.
TEST_F(MailTest, OutputOfExactlyTheCapIsWhole)
{
    const std::string strBody = bodyMailedFor("evornscheduler.output.cap", std::string(1024 * 1024, 'b'));
    EXPECT_NE(strBody.find(std::string(1024 * 1024, 'b')), std::string::npos);
    EXPECT_EQ(strBody.find("[output cut:"), std::string::npos);
}

TEST_F(MailTest, OutputThroughALinkIsRefused)
{
    const std::string strSecret = root + "/secret";
    writeFile(strSecret, "not for the task owner\n", 0600);
    const std::string strOutput = path("/tmp/evornscheduler.output.link");
    // The link stands in the place of the output file itself. Following it would put a file only
    // its owner may read into a mail to the addresses of the task.
    ASSERT_EQ(symlink(strSecret.c_str(), strOutput.c_str()), 0);
    Json::Value t = mailTask("ops@example.test");
    t["strOutputPath_tmp"] = strOutput;
    std::string strLog;
    // Unlike a missing file, which gives an empty output, a link makes the step fail before any
    // address is handed over.
    EXPECT_EQ(notify(t, result(exitInfo("normal", 1)), &strLog), -1);
    EXPECT_NE(strLog.find("Failed [0 > loadFile(jTask[\"strOutputPath_tmp\"].asString(), strContent)]"),
              std::string::npos)
        << strLog;
    EXPECT_TRUE(handOvers.empty());
}

TEST_F(MailTest, OutputOnTheShareIsReadOnlyThroughDirectoriesNoOtherUserControls)
{
    const std::string share = root + "/shares/logs";
    addShare("logs", share);
    // Anybody may create entries in the share, which lets the first case build its directories as
    // nobody.
    ASSERT_EQ(chmod(share.c_str(), 0777), 0);  // as user shares are
    jSection["output_path"] = "logs/tasks";
    const std::string secretDir = root + "/root-only";
    // The target of the links holds an output.log of its own, so a step that followed a link would
    // find a file to mail, and the search for "secret" below would hit.
    ASSERT_EQ(evstest::sh("mkdir -m 0700 '" + secretDir + "' && echo secret > '" + secretDir + "/output.log'"), 0);
    const std::string tasks = share + "/tasks";
    const std::string dir = tasks + "/Backup/" + std::to_string(kStart);
    // Each set-up is a shell command that builds the tree up to the run directory. A link for that
    // directory is refused whether nobody or the test's own user made it, and a real directory is
    // refused when it belongs to another user than the task's owner.
    const struct {
        std::string strSetUp;
        int iResult;
    } cases[] = {
        // Made by a user of the share, with a link for the run directory.
        {"runuser -u nobody -- mkdir -p '" + tasks + "/Backup' && runuser -u nobody -- ln -s '" + secretDir + "' '" +
             dir + "'",
         -1},
        {"mkdir -p '" + tasks + "/Backup' && ln -s '" + secretDir + "' '" + dir + "'", -1},
        // A run directory of another user than the task's owner.
        {"mkdir -p '" + dir + "' && echo forged > '" + dir + "/output.log' && chown -R 65534 '" + dir + "'", -1},
        // The task owner's run directory, as the launch leaves it.
        {"mkdir -p '" + dir + "' && echo owners > '" + dir + "/output.log' && chown -R 0 '" + dir + "'", 0},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty place. Removing the tree takes away the links but not
        // what they point to, so the target is there for the next case.
        ASSERT_EQ(evstest::sh("rm -rf '" + tasks + "' && " + c.strSetUp), 0) << c.strSetUp;
        std::string strLog;
        EXPECT_EQ(notify(mailTask("ops@example.test"), result(exitInfo("normal", 1)), &strLog), c.iResult)
            << c.strSetUp << strLog;
    }
    const std::vector<Delivery> got = deliveries();
    // Only the last case, a real directory of the task's owner, gives a mail.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(bodyOf(got[0].strMessage).find("Output:\nowners\n"), std::string::npos);
    // The raw log is searched, so the text would be found in the arguments, headers or body of any
    // message.
    EXPECT_EQ(readFile(mailLog()).find("secret"), std::string::npos);
    EXPECT_EQ(readFile(mailLog()).find("forged"), std::string::npos);
}

// --- from the run loop ---------------------------------------------------------

TEST_F(MailTest, RunLoopMailsTheOutputFromTheShareAndFromTheFallbackFile)
{
    addShare("logs", root + "/shares/logs");
    addVolume(root + "/volume");
    openStore();
    const struct {
        const char* szName;
        const char* szSettings;
    } cases[] = {
        {"Shared", R"({"type": "evornscheduler", "output_path": "logs"})"},
        {"Fallback", R"({"type": "evornscheduler", "enable_output": false, "output_path": "logs"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        Json::Value jSettings = evstest::parseJson(c.szSettings);
        ASSERT_EQ(configSet(jSettings), 0);
        // The script ends with code 1, since mail is asked for on failure only.
        Json::Value t = task(c.szName, "ev", "", "echo output of " + std::string(c.szName) + "\nexit 1\n");
        t["notify_enable"] = true;
        t["notify_if_error"] = true;
        t["notify_mail"] = "ops@example.test";
        storeTask(t);
        handOvers.clear();
        blDebugOutput = true;
        evstest::StdoutCapture capture;
        ASSERT_EQ(runTaskOne(t, pApi, pApiResult, pDb), 0);
        // runTaskOne does not go through notify(), so its hand-overs must be noted here for
        // deliveries() to know how many to wait for.
        noteHandOvers(capture.take());
        EXPECT_EQ(handOvers, std::vector<std::string>{"ops@example.test"});
    }
    const std::vector<Delivery> got = deliveries();
    ASSERT_EQ(got.size(), 2u);
    // The exit code and the output are searched as one text, which also shows that the output
    // starts right after its heading.
    EXPECT_NE(got[0].strMessage.find("Exit code: 1 (Normal exit)\n\nOutput:\noutput of Shared\n"),
              std::string::npos)
        << got[0].strMessage;
    EXPECT_NE(got[1].strMessage.find("Exit code: 1 (Normal exit)\n\nOutput:\noutput of Fallback\n"),
              std::string::npos)
        << got[1].strMessage;
}

// A run whose output file its script replaced by a link gets no mail (its
// output is not read through the link), and its result says so: the mail
// that was due does not vanish without a word.
TEST_F(MailTest, MailNotMadeIsSaidOnTheResult)
{
    runsOnTheShare();
    const std::string strSecret = root + "/secret";
    writeFile(strSecret, "not for the task owner\n", 0600);
    // The script finds the path of its own output through /proc/$$/fd/1, deletes that file and
    // puts a link to the secret file in its place. By the time the mail is made, the output's name
    // leads elsewhere.
    Json::Value t = mailedOnFailure(task("Linked", "ev", "",
                                         "out=$(readlink /proc/$$/fd/1)\nrm \"$out\"\nln -s '" + strSecret +
                                             "' \"$out\"\nexit 1\n"),
                                    "ops@example.test,second@example.test");
    blDebugOutput = true;
    evstest::StdoutCapture capture;
    // The run itself counts as done: a mail that could not be made does not change the loop's
    // answer, nor the exit code checked below.
    ASSERT_EQ(runTaskOne(t, pApi, pApiResult, pDb), 0);
    const std::string strLog = capture.take();
    // The output is read before the first address is taken up, so not even the attempt is logged
    // for either of them.
    EXPECT_TRUE(handOversIn(strLog).empty()) << strLog;
    const Json::Value jResults = results("Linked");
    ASSERT_EQ(jResults.size(), 1u);
    EXPECT_EQ(jResults[0]["exit_info"], evstest::parseJson(R"({"exit_type":"normal","exit_code":1})"));
    // The failure concerns the whole mail, so the complete list is named here, where a refused
    // address is named alone.
    EXPECT_EQ(jResults[0]["mail_failure"].asString(),
              "mail to ops@example.test,second@example.test not sent: the run's output could not be read "
              "safely (the engine's log says why)")
        << strLog;
    EXPECT_FALSE(exists(mailLog()));
}

// A task renamed while it runs: its mail carries the run's output, which
// lies under the name the run had.
TEST_F(MailTest, RunOfATaskRenamedMeanwhileMailsItsOutput)
{
    runsOnTheShare();
    // Two marker files keep run and rename in step: the script creates "started" and waits for
    // "edited", the editor waits for "started", renames and creates "edited". The rename so falls
    // between the recorded start and the end of the run.
    const std::string strStarted = root + "/started";
    const std::string strEdited = root + "/edited";
    // Holds until its start is recorded, then until the rename is made.
    Json::Value t = task("Before", "ev", "",
                         "until [ \"$(sqlite3 -cmd '.timeout 1000' '" + path(EVORN_SCHEDULER_DB_PATH) +
                             "' 'SELECT count(*) FROM task_result;')\" = 1 ]; do sleep 0.05; done\n"
                             "echo output of the run\ntouch '" + strStarted + "'\n" +
                             evstest::holdUntil(strEdited) + "exit 1\n");
    // Stored before the fork, so that the editor finds a task of the old name to rename.
    t = mailedOnFailure(t, "ops@example.test");
    // The edit is made by another process with its own database handle, as runTaskOne keeps this
    // one busy until the run has ended.
    const pid_t editor = evstest::forkHost([&](sqlite3* pDb2, VornJsonDbApi* pApi2, VornJsonDbApi*) {
        Json::Value jRename = evstest::parseJson(R"({"task_name":"After","old_task_name":"Before"})");
        // The update is tried only if the script got as far as its marker; after 60 s without it
        // the editor gives up and reports failure.
        const bool blRenamed = evstest::waitFor([&] { return exists(strStarted); }, 60) &&
                               recUpdate(pApi2, jRename, pDb2) == 0;
        writeFile(strEdited, "");  // the run ends whatever came of it
        // _exit ends the child at once, without running the exit handlers it took over from the
        // test process. Its status tells the parent whether the rename was made.
        _exit(blRenamed ? 0 : 1);
    });
    blDebugOutput = true;
    evstest::StdoutCapture capture;
    ASSERT_EQ(runTaskOne(t, pApi, pApiResult, pDb), 0);
    noteHandOvers(capture.take());
    int iEditor = 0;
    ASSERT_EQ(waitpid(editor, &iEditor, 0), editor);
    // Without a rename that worked, the checks below would say nothing about renamed tasks.
    ASSERT_TRUE(WIFEXITED(iEditor) && WEXITSTATUS(iEditor) == 0) << iEditor;
    const std::vector<Delivery> got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    // The subject carries the new name, while the output was found in the directory of the old
    // one.
    EXPECT_NE(got[0].strMessage.find("Subject: [Task Scheduler] Task After completed\n"), std::string::npos)
        << got[0].strMessage;
    EXPECT_NE(bodyOf(got[0].strMessage).find("Output:\noutput of the run\n"), std::string::npos)
        << got[0].strMessage;
}

// A task given to another owner while it runs: its mail carries the run's
// output, which lies in the run directory given to the owner the run had.
TEST_F(MailTest, RunOfATaskGivenToAnotherOwnerMeanwhileMailsItsOutput)
{
    runsOnTheShare();
    // Both directions, since each could fail in its own way: the run directory belongs to the
    // run's owner, whether the task now belongs to a user with more rights or with fewer.
    const struct {
        const char* szName;
        unsigned uRunOwner;
        unsigned uNewOwner;
    } cases[] = {
        {"NobodyToRoot", 65534, 0},
        {"RootToNobody", 0, 65534},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        // In places the run's owner reaches: the sandbox's tmp/ and its root.
        const std::string strStarted = path("/tmp/started." + std::string(c.szName));
        const std::string strEdited = root + "/edited." + c.szName;
        // The script prints its own user id, so the mailed text shows which owner the run really
        // had.
        Json::Value t = task(c.szName, "ev", "",
                             "echo output of the run as $(id -u)\ntouch '" + strStarted + "'\n" +
                             evstest::holdUntil(strEdited) + "exit 1\n");
        t["owner"] = c.uRunOwner;
        t = mailedOnFailure(t, "ops@example.test");
        // The same handshake as in the rename test: the owner changes only after the script has
        // reported its start, and the script ends only after the editor is through.
        const pid_t editor = evstest::forkHost([&](sqlite3* pDb2, VornJsonDbApi* pApi2, VornJsonDbApi*) {
            Json::Value jChange(Json::objectValue);
            jChange["task_name"] = c.szName;
            jChange["owner"] = c.uNewOwner;
            const bool blChanged = evstest::waitFor([&] { return exists(strStarted); }, 60) &&
                                   recUpdate(pApi2, jChange, pDb2) == 0;
            writeFile(strEdited, "");  // the run ends whatever came of it
            _exit(blChanged ? 0 : 1);
        });
        handOvers.clear();
        nAccepted = 0;
        blDebugOutput = true;
        evstest::StdoutCapture capture;
        ASSERT_EQ(runTaskOne(t, pApi, pApiResult, pDb), 0);
        const std::string strLog = capture.take();
        noteHandOvers(strLog);
        int iEditor = 0;
        ASSERT_EQ(waitpid(editor, &iEditor, 0), editor);
        ASSERT_TRUE(WIFEXITED(iEditor) && WEXITSTATUS(iEditor) == 0) << iEditor;
        // Confirms that the change of owner is in the store and was not undone when the run
        // finished.
        EXPECT_EQ(storedTask(c.szName)["owner"].asUInt(), c.uNewOwner);
        const Json::Value jResults = results(c.szName);
        ASSERT_EQ(jResults.size(), 1u);
        // A run directory judged by the new owner would be refused, and the refusal would be
        // written here.
        EXPECT_FALSE(jResults[0].isMember("mail_failure")) << jResults[0]["mail_failure"] << strLog;
        EXPECT_EQ(handOvers, std::vector<std::string>{"ops@example.test"}) << strLog;
    }
    const std::vector<Delivery> got = deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(bodyOf(got[0].strMessage).find("Output:\noutput of the run as 65534\n"), std::string::npos)
        << got[0].strMessage;
    EXPECT_NE(bodyOf(got[1].strMessage).find("Output:\noutput of the run as 0\n"), std::string::npos)
        << got[1].strMessage;
}

// The run's output is read from a run directory of the owner the run had,
// and of no other user: not of the task's owner now.
TEST_F(MailTest, RunDirectoryIsTheRunOwnersOnly)
{
    const std::string share = root + "/shares/logs";
    addShare("logs", share);
    jSection["output_path"] = "logs";
    // One directory serves both cases and belongs to user 65534 throughout; only the owners in the
    // two tasks differ.
    const std::string dir = share + "/Backup/" + std::to_string(kStart);
    ASSERT_EQ(evstest::sh("mkdir -p '" + dir + "' && echo nobodys > '" + dir + "/output.log' && chown -R 65534 '" +
                          dir + "'"),
              0);
    // In the first case the run's owner has the directory and the output is read. In the second
    // only the present owner has it, which must not be enough.
    const struct {
        unsigned uRunOwner;
        unsigned uOwnerNow;
        int iResult;
    } cases[] = {
        {65534, 0, 0},
        {0, 65534, -1},
    };
    for (const auto& c : cases) {
        Json::Value jLaunched = mailTask("ops@example.test");
        jLaunched["owner"] = c.uRunOwner;
        Json::Value jStored = jLaunched;
        jStored["owner"] = c.uOwnerNow;
        Json::Value jResult = result(exitInfo("normal", 1));
        blDebugOutput = true;
        evstest::StdoutCapture capture;
        // The last argument is the task as it was launched, the first the task as it is now.
        // notify() passes no launched task, hence the direct call.
        EXPECT_EQ(notifyTaskComplete(jStored, jResult, jSection, &jLaunched), c.iResult) << c.uRunOwner;
        noteHandOvers(capture.take());
    }
    const std::vector<Delivery> got = deliveries();
    // The second case fails before a hand-over, so a single record is waited for and expected.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(bodyOf(got[0].strMessage).find("Output:\nnobodys\n"), std::string::npos) << got[0].strMessage;
}

// --- the stand-in's hand-over ------------------------------------------------

class HandOverTest : public MailTest {
protected:
    // The key is the file name without its ending, the same key the hand-over call is given.
    void writeTemplate(const std::string& strKey, const std::string& strText)
    {
        writeFile(path("/usr/vorn/share/mail/" + strKey + ".tmpl"), strText);
    }

    // Owns the library's hash for the length of a test. Keep it a plain local and do not copy it,
    // as each copy would free the same table.
    struct Map {
        Map() : p(VLIBCSzHashAlloc(512)) {}
        ~Map() { VLIBCSzHashFree(p); }
        // The library gets the address of p and may put another table there, so p must be read
        // anew after each set.
        void set(const char* szKey, const char* szValue) { EXPECT_EQ(VLIBCSzHashSetValue(&p, szKey, szValue), 0); }
        VLIBC_SZHASH* p;
    };
};

TEST_F(HandOverTest, PlaceholdersAreReplacedInOnePass)
{
    writeTemplate("t", "Subject: About %A%\n\n%A% and %B%, 100% sure, %UNKNOWN% %B%%A%\n");
    Map map;
    // The value is itself the name of a placeholder. If results were searched again, %A% would end
    // up as "bee".
    map.set("%A%", "%B%");
    map.set("%B%", "bee");
    ASSERT_EQ(VORNMailSendMessageWithoutBlock("t", &map.p, "ops@example.test", 0), 0);
    // The count is passed because a direct call notes no hand-over: nAccepted is 0 here, and
    // deliveries() would not wait.
    const std::vector<Delivery> got = deliveries(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].strMessage.find("Subject: About %B%\n"), std::string::npos) << got[0].strMessage;
    // "%A%" gives the text "%B%" and stays that way, the lone percent sign in "100% sure" and the
    // unknown name are left as written, and "%B%%A%" shows two placeholders side by side.
    EXPECT_EQ(bodyOf(got[0].strMessage), "%B% and bee, 100% sure, %UNKNOWN% bee%B%\n");
}

TEST_F(HandOverTest, ValuesCannotAddHeaders)
{
    writeTemplate("t", "Subject: Task %TASK%\n\nbody\n");
    Map map;
    // Copied as it is into the Subject line, this value would begin a Bcc header of its own and
    // add a recipient.
    map.set("%TASK%", "x\nBcc: victim@example.test\r\n");
    ASSERT_EQ(VORNMailSendMessageWithoutBlock("t", &map.p, "ops@example.test", 0), 0);
    const std::vector<Delivery> got = deliveries(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(headersOf(got[0].strMessage).find("\nBcc:"), std::string::npos) << got[0].strMessage;
    // The value's line breaks must not end the headers early either, or part of them would turn up
    // in the body.
    EXPECT_EQ(bodyOf(got[0].strMessage), "body\n");
}

TEST_F(HandOverTest, RefusedAddressesAndTemplateKeys)
{
    // The last entry is a list: splitting at commas is the work of the completion step, and the
    // hand-over itself takes one address per call.
    const char* const addresses[] = {"", "-oi@example.test", "a b@example.test", "a\tb@example.test",
                                     "a\n@example.test", "no-at-sign", "a@example.test,b@example.test"};
    Map map;
    for (const char* szAddress : addresses) {
        EXPECT_EQ(VORNMailSendMessageWithoutBlock("eVornscheduler_complete_task", &map.p, szAddress, 0), -1)
            << szAddress;
    }
    EXPECT_EQ(VORNMailSendMessageWithoutBlock("eVornscheduler_complete_task", &map.p, nullptr, 0), -1);
    // This template exists one level above the template directory, so "../outside" has a real file
    // to lead to and its refusal is not just a file that was not found.
    writeFile(root + "/usr/vorn/share/outside.tmpl", "Subject: x\n\ny\n");
    for (const char* szKey : {"../outside", "mail/../../outside", "a/b", "", ".."}) {
        EXPECT_EQ(VORNMailSendMessageWithoutBlock(szKey, &map.p, "ops@example.test", 0), -1) << szKey;
    }
    // A well-formed key without a template file fails in the same way, with -1.
    EXPECT_EQ(VORNMailSendMessageWithoutBlock("no_such_template", &map.p, "ops@example.test", 0), -1);
    EXPECT_FALSE(exists(mailLog()));
}

TEST_F(HandOverTest, UnusableSendmailIsNotHandedOver)
{
    // The sender is a good one, so the missing program is the only reason left for the refusal.
    // The caller must learn of it from the return value, not lose it in the detached process.
    writeFile(path("/usr/vorn/etc/mail.conf"), "sendmail=" + root + "/no-such-sendmail\nfrom=s@test.local\n");
    Map map;
    EXPECT_EQ(VORNMailSendMessageWithoutBlock("eVornscheduler_complete_task", &map.p, "ops@example.test", 0), -1);
}

TEST_F(HandOverTest, CallerNeitherWaitsForDeliveryNorKeepsAChild)
{
    // This sendmail finishes only once the test has released it (or after
    // 20 s): while the hand-over returns, delivery is still going on.
    const std::string strRelease = root + "/release";
    const std::string strDone = root + "/done";
    // Written by the script only if it finds descriptor 50 open in itself.
    const std::string strFds = root + "/fds";
    // The script reads its whole input first, so the message can be written out, and then polls
    // for the release file up to 2000 times at 10 ms each. It creates the "done" file last.
    writeFile(root + "/slow-sendmail",
              "#!/bin/sh\n"
              "[ -e /proc/$$/fd/50 ] && echo inherited > '" + strFds + "'\n"
              "cat > /dev/null\n"
              "i=0; while [ ! -e '" + strRelease + "' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
              "touch '" + strDone + "'\n",
              0755);
    writeFile(path("/usr/vorn/etc/mail.conf"), "sendmail=" + root + "/slow-sendmail\nfrom=s@test.local\n");
    // A descriptor of the caller that sendmail must not see.
    const int fd = open("/dev/null", O_RDONLY);
    // A fixed number that the script can look for. The copy dup2 makes is not marked
    // close-on-exec, so a program started by the hand-over would inherit it unless it is closed
    // there.
    ASSERT_GE(dup2(fd, 50), 0);
    close(fd);

    Map map;
    ASSERT_EQ(VORNMailSendMessageWithoutBlock("eVornscheduler_complete_task", &map.p, "ops@example.test", 0), 0);
    // The release file does not exist yet, so a hand-over that waited for delivery would have
    // returned only after the script gave up, with this file in place.
    EXPECT_FALSE(exists(strDone));
    errno = 0;
    // A child still running would give 0 and a finished one its process id. Only -1 with ECHILD
    // means that the caller has no child at all, and so none it would have to reap later.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    close(50);

    writeFile(strRelease, "");
    // 5 s is well below the script's own limit of 20 s, so its end within this time comes from the
    // release.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!exists(strDone) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(exists(strDone));
    // Checked only now, because the script looks at its descriptors before it creates the "done"
    // file; earlier, the absence of this one would prove nothing.
    EXPECT_FALSE(exists(strFds));
}

}  // namespace
