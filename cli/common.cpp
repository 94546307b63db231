// What the command groups share: global options, output as JSON or tables,
// documents from arguments or files, the library's lines and the errors.
#include "common.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "evs_host/checks.h"
#include "evs_host/end_reason.h"
#include "evs_host/engine_call.h"
#include "evs_host/outcome.h"
#include "evs_host/task_document.h"
#include "frame/descriptor.h"

bool blDebugOutput = false;
bool blLogToStdout = true;

namespace cli {
namespace {

Action g_action;
const auto g_commandStart = std::chrono::steady_clock::now();
std::string g_strCommandPath;
int g_fdAnswer = STDOUT_FILENO;
int g_iAnswerIsTerminal = -1;  // asked once: a table asks for every cell

bool stderrIsTerminal()
{
    static const bool s_blTerminal = isatty(STDERR_FILENO) == 1;
    return s_blTerminal;
}


// std::cout writes to the answer's descriptor once fd 1 carries the
// library's lines.
class FdBuf : public std::streambuf {
public:
    explicit FdBuf(int fd) : m_fd(fd) {}

protected:
    int overflow(int c) override
    {
        if (c != EOF) {
            char ch = static_cast<char>(c);
            m_strBuf += ch;
            if (ch == '\n' || m_strBuf.size() > 8192) {
                sync();
            }
        }
        return c;
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override
    {
        m_strBuf.append(p, static_cast<size_t>(n));
        if (m_strBuf.size() > 8192 || memchr(p, '\n', static_cast<size_t>(n)) != nullptr) {
            sync();
        }
        return n;
    }
    int sync() override
    {
        bool bl = evs::writeAll(m_fd, m_strBuf.data(), m_strBuf.size());
        if (!bl && m_iErrno == 0) {
            m_iErrno = errno != 0 ? errno : EIO;
        }
        m_strBuf.clear();
        return bl ? 0 : -1;
    }

public:
    // The error of the first write that failed; 0 when none did.
    int failedWith() const { return m_iErrno; }

private:
    int m_fd;
    std::string m_strBuf;
    int m_iErrno = 0;
};

// The answer's buffer, once the library's lines are captured apart.
FdBuf* g_pAnswerBuf = nullptr;

void readLibraryLines(int fd)
{
    evs_host::readLines(
        fd,
        [](const std::string& strLine) {
            if (strLine.empty()) {
                return;
            }
            const bool blLibrary = evs_host::libraryLinePid(strLine) >= 0;
            if (globals().blVerbose) {
                std::string strOut = (blLibrary ? "" : "| ") + (stderrIsTerminal() ? escapedForTerminal(strLine) : strLine) + "\n";
                evs::writeAll(STDERR_FILENO, strOut.data(), strOut.size());
            }
        },
        0);
}

}  // namespace

Globals& globals()
{
    static Globals g;
    return g;
}

void addGlobalOptions(CLI::App* pApp)
{
    Globals& g = globals();
    pApp->add_flag("-v,--verbose", g.blVerbose, "Show the library's log lines on standard error");
    pApp->add_flag("-d,--debug", g.blDebug, "Show the library's diagnostic lines too (implies -v)");
    pApp->add_flag("-s,--stdout", g.blVerbose, "Old spelling of -v (the lines go to standard error)")
        ->group("");
    pApp->add_flag("--json", g.blJson, "Answer in JSON for machines instead of tables");
}

void setAction(Action a) { g_action = std::move(a); }
Action& action() { return g_action; }

CLI::App* addCommand(CLI::App* pGroup, const std::string& strName, const std::string& strHelp,
                     const std::vector<std::string>& vecExamples, Action action)
{
    CLI::App* pCmd = pGroup->add_subcommand(strName, strHelp);
    pCmd->footer(examples(vecExamples));
    const std::string strPath = pGroup->get_name() + " " + strName;
    pCmd->callback([strPath, action] {
        setCommandPath(strPath);
        setAction(action);
    });
    return pCmd;
}

void captureLibraryLines()
{
    fflush(stdout);
    int fds[2];
    const int fdAnswer = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fdAnswer < 0 || pipe2(fds, O_CLOEXEC) != 0) {
        return;  // the library's lines then mix with the answer
    }
    g_fdAnswer = fdAnswer;
    g_iAnswerIsTerminal = -1;
    // Never destroyed: std::cout is flushed after every static object is
    // gone, and must still find its buffer then.
    g_pAnswerBuf = new FdBuf(fdAnswer);
    std::cout.rdbuf(g_pAnswerBuf);
    // fd 1 is the pipe's writing end (inherited by runs: the library's lines
    // of the children arrive here too); the reading end stays close-on-exec.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The reader never takes SIGINT, SIGTERM or SIGHUP: they stay for the main
    // thread (the run commands wait for them).
    const sigset_t setSignals = evs_host::stopSignals();
    sigset_t setOld;
    pthread_sigmask(SIG_BLOCK, &setSignals, &setOld);
    std::thread(readLibraryLines, fds[0]).detach();
    pthread_sigmask(SIG_SETMASK, &setOld, nullptr);
}

void fail(evs_host::Fault fault, const std::string& strMessage) { throw evs_host::HostError(fault, strMessage); }

void failWrite(const std::string& strWhat, const std::string& strAfter)
{
    // The command is short: what it waited is about all of its time so far.
    const auto llWaited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_commandStart).count();
    const std::string strTrouble = evs_host::storeTrouble(static_cast<long long>(llWaited));
    fail(evs_host::Fault::Failed,
         strWhat + (strTrouble.empty() ? " (see -v for the library's lines)" : ": " + strTrouble) + strAfter);
}

void setCommandPath(const std::string& strPath) { g_strCommandPath = strPath; }
const std::string& commandPath() { return g_strCommandPath; }

void errorLine(const std::string& strMessage)
{
    std::cout.flush();
    std::string strLine = "evornscheduler: " + (g_strCommandPath.empty() ? "" : g_strCommandPath + ": ") + strMessage;
    // Messages quote names and lines that task owners wrote.
    strLine = (stderrIsTerminal() ? escapedForTerminal(strLine) : strLine) + "\n";
    evs::writeAll(STDERR_FILENO, strLine.data(), strLine.size());
}

void noteLine(const std::string& strMessage)
{
    if (globals().blVerbose) {
        errorLine(strMessage);
    }
}

void printJson(const Json::Value& jValue, bool blCompact)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = blCompact ? "" : "  ";
    builder["emitUTF8"] = true;
    std::cout << forTerminal(Json::writeString(builder, jValue)) << "\n";
    std::cout.flush();
}

void changeDone(const std::string& strLine, const Json::Value& jDone)
{
    if (globals().blJson) {
        printJson(jDone);
        return;
    }
    std::cout << forTerminal(strLine) << "\n";
    std::cout.flush();
}

JsonArrayPrinter::JsonArrayPrinter()
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    m_writer.reset(builder.newStreamWriter());
}

void JsonArrayPrinter::add(const Json::Value& jElement)
{
    std::ostringstream out;
    m_writer->write(jElement, &out);
    // Each element one level in, as inside the whole array.
    const std::string strElement = forTerminal(out.str());
    m_strPending += m_nCount++ == 0 ? "[\n  " : ",\n  ";
    for (size_t i = 0; i < strElement.size();) {
        const size_t iLine = strElement.find('\n', i);
        if (iLine == std::string::npos) {
            m_strPending.append(strElement, i, std::string::npos);
            break;
        }
        m_strPending.append(strElement, i, iLine + 1 - i).append("  ");
        i = iLine + 1;
    }
    // Written in large pieces: the answer's stream writes every line it
    // gets, and a reader on a pipe would wake for each.
    if (m_strPending.size() >= 64 * 1024) {
        std::cout << m_strPending;
        m_strPending.clear();
    }
}

void JsonArrayPrinter::finish()
{
    std::cout << m_strPending << (m_nCount == 0 ? "[]\n" : "\n]\n");
    m_strPending.clear();
    std::cout.flush();
}

void printTable(const std::vector<std::string>& vecHeader, const std::vector<std::vector<std::string>>& vecRows)
{
    std::vector<size_t> vecWidth(vecHeader.size());
    auto widthOf = [](const std::string& str) {
        size_t n = 0;
        for (unsigned char c : str) {
            n += (c & 0xc0) != 0x80;
        }
        return n;
    };
    for (size_t i = 0; i < vecHeader.size(); ++i) {
        vecWidth[i] = widthOf(vecHeader[i]);
        for (const auto& row : vecRows) {
            if (i < row.size()) {
                vecWidth[i] = std::max(vecWidth[i], widthOf(row[i]));
            }
        }
    }
    // The whole table in one write: the answer's stream is line-buffered.
    std::string strOut;
    auto line = [&](const std::vector<std::string>& row) {
        static const std::string kEmpty;
        for (size_t i = 0; i < vecHeader.size(); ++i) {
            const std::string& strRaw = i < row.size() ? row[i] : kEmpty;
            const bool blPlain = std::none_of(strRaw.begin(), strRaw.end(),
                                              [](unsigned char c) { return c < 0x20 || c >= 0x7f; });
            std::string strCell;
            if (!blPlain) {
                strCell = strRaw;
                for (char& c : strCell) {
                    if (c == '\n' || c == '\t' || c == '\r') {
                        c = ' ';
                    }
                }
                strCell = forTerminal(strCell);
            }
            const std::string& strShown = blPlain ? strRaw : strCell;
            strOut += strShown;
            if (i + 1 < vecHeader.size()) {
                // A cell shown wider than it measured (^X for a control
                // character on a terminal) only pushes its own row's rest.
                const size_t nWidth = widthOf(strShown);
                strOut.append(nWidth < vecWidth[i] ? vecWidth[i] - nWidth + 2 : 2, ' ');
            }
        }
        while (!strOut.empty() && strOut.back() == ' ') {
            strOut.pop_back();
        }
        strOut += '\n';
    };
    line(vecHeader);
    for (const auto& row : vecRows) {
        line(row);
    }
    std::cout << strOut;
    std::cout.flush();
}

bool stdoutIsTerminal()
{
    if (g_iAnswerIsTerminal < 0) {
        g_iAnswerIsTerminal = isatty(g_fdAnswer) == 1 ? 1 : 0;
    }
    return g_iAnswerIsTerminal == 1;
}

namespace {

// The length of the well-formed UTF-8 sequence at p (no overlong form, no
// surrogate, nothing past U+10FFFF); 0 when there is none.
size_t utf8Length(const unsigned char* p, size_t nLeft, unsigned* puCode)
{
    const unsigned char c = p[0];
    const size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (n == 0 || n > nLeft) {
        return 0;
    }
    unsigned uCode = c & (0x7f >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80) {
            return 0;
        }
        uCode = (uCode << 6) | (p[i] & 0x3f);
    }
    static const unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (uCode < kLeast[n] || uCode > 0x10ffff || (uCode >= 0xd800 && uCode <= 0xdfff)) {
        return 0;
    }
    *puCode = uCode;
    return n;
}

void appendHex(std::string& strOut, const char* szPrefix, unsigned uValue, int iDigits)
{
    char sz[16];
    snprintf(sz, sizeof sz, "%s%0*x", szPrefix, iDigits, uValue);
    strOut += sz;
}

}  // namespace

std::string escapedForTerminal(const std::string& strText)
{
    std::string strOut;
    strOut.reserve(strText.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(strText.data());
    const size_t nSize = strText.size();
    for (size_t i = 0; i < nSize;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
                strOut += '^';
                strOut += static_cast<char>(c == 0x7f ? '?' : c + 0x40);
            } else {
                strOut += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        unsigned uCode = 0;
        const size_t n = utf8Length(p + i, nSize - i, &uCode);
        if (n == 0) {
            appendHex(strOut, "\\x", c, 2);  // not UTF-8: the byte by its value
            ++i;
        } else if (uCode <= 0x9f) {
            appendHex(strOut, "\\u", uCode, 4);  // a C1 control (U+009B starts a sequence)
            i += n;
        } else {
            strOut.append(strText, i, n);
            i += n;
        }
    }
    return strOut;
}

std::string forTerminal(const std::string& strText)
{
    return stdoutIsTerminal() ? escapedForTerminal(strText) : strText;
}

void writeForTerminal(std::string_view strText)
{
    constexpr size_t kPiece = 64 * 1024;
    for (size_t i = 0; i < strText.size();) {
        size_t nEnd = std::min(strText.size(), i + kPiece);
        // A piece never ends inside a character: escaped alone, its bytes
        // would look like ones that are not UTF-8.
        for (int iBack = 0; iBack < 3 && nEnd < strText.size() && nEnd > i + 1 &&
                            (static_cast<unsigned char>(strText[nEnd]) & 0xc0) == 0x80;
             ++iBack) {
            --nEnd;
        }
        std::cout << forTerminal(std::string(strText.substr(i, nEnd - i)));
        i = nEnd;
    }
}
int answerFd() { return g_fdAnswer; }

std::string answerProblem()
{
    std::cout.flush();
    if (g_pAnswerBuf != nullptr && g_pAnswerBuf->failedWith() != 0) {
        return strerror(g_pAnswerBuf->failedWith());
    }
    return std::cout.good() ? std::string() : std::string("the write failed");
}

std::string readInput(const std::string& strPath)
{
    std::stringstream ss;
    if (strPath == "-") {
        ss << std::cin.rdbuf();
        return ss.str();
    }
    std::ifstream in(strPath, std::ios::binary);
    if (!in) {
        fail(evs_host::Fault::Usage, "cannot read " + evs_host::quoted(strPath) + ": " + strerror(errno));
    }
    ss << in.rdbuf();
    return ss.str();
}

Json::Value parseJsonText(const std::string& strText, const std::string& strWhat)
{
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value jValue;
    std::string strErrors;
    if (!reader->parse(strText.data(), strText.data() + strText.size(), &jValue, &strErrors)) {
        std::string strFirst = strErrors.substr(0, strErrors.find('\n', strErrors.find('\n') + 1));
        for (char& c : strFirst) {
            if (c == '\n') {
                c = ' ';
            }
        }
        fail(evs_host::Fault::Usage, strWhat + " is not valid JSON: " + strFirst);
    }
    return jValue;
}

Json::Value documentArgument(const std::string& strArg)
{
    const bool blFile = strArg == "-" || (!strArg.empty() && strArg[0] == '@');
    const std::string strPath = !blFile || strArg == "-" ? strArg : strArg.substr(1);
    const std::string strWhat = !blFile ? "the document" : strPath == "-" ? "standard input" : evs_host::quoted(strPath);
    Json::Value jDocument = parseJsonText(blFile ? readInput(strPath) : strArg, strWhat);
    // The library refuses such documents too, but as a failed operation.
    if (evs_host::nestedDeeperThan(jDocument)) {
        fail(evs_host::Fault::Usage, strWhat + " nests deeper than " + std::to_string(evs_host::kMaxDocumentDepth) +
                                         " levels");
    }
    return jDocument;
}

std::string ownerText(const Json::Value& jOwner)
{
    if (!jOwner.isIntegral()) {
        return jOwner.isString() ? jOwner.asString() : std::string();
    }
    // A list names the same few owners for many tasks; each lookup reads the
    // user database. The command is short-lived, so the names stay as read.
    static std::map<long long, std::string> s_mapNames;
    auto it = s_mapNames.find(jOwner.asInt64());
    if (it == s_mapNames.end()) {
        it = s_mapNames.emplace(jOwner.asInt64(), evs_host::ownerName(jOwner.asInt64())).first;
    }
    const std::string& strName = it->second;
    return strName.empty() ? std::to_string(jOwner.asInt64()) : strName;
}

// Both take the record by value: a list hands each record over (moved), a
// single record is copied.
Json::Value presentTask(Json::Value j)
{
    if (j.isMember("owner")) {
        j["owner"] = ownerText(j["owner"]);
    }
    for (const char* szKey : {"last_start_time", "last_stop_time"}) {
        if (j.isMember(szKey) && j[szKey].isIntegral()) {
            const long long llTime = j[szKey].asInt64();
            j[szKey] = llTime > 0 ? evs_host::localTime(llTime) : std::string();
        }
    }
    return j;
}

Json::Value presentResult(Json::Value j)
{
    const Json::Value& jIn = j;  // reads that add no member
    // Before the times become text: the words say how long it ran.
    evs_host::addEndWords(Json::Value(jIn), j);
    if (jIn["start_time"].isIntegral() && jIn["stop_time"].isIntegral()) {
        j["duration"] = static_cast<Json::Int64>(evs_host::runSeconds(jIn));
    }
    for (const char* szKey : {"start_time", "stop_time", "event_fire_time"}) {
        if (j.isMember(szKey) && j[szKey].isIntegral()) {
            j[szKey] = evs_host::localTime(j[szKey].asInt64());
        }
    }
    if (j.isMember("exit_info")) {
        j["exit"] = evs_host::exitWords(j["exit_info"]);
    }
    return j;
}

void requireNoProblems(const std::vector<evs_host::Problem>& vecProblems, const std::string& strHint)
{
    if (vecProblems.empty()) {
        return;
    }
    std::string strMessage = vecProblems.front().strMessage;
    if (vecProblems.front().strField == "event" && strMessage.find("not in the event list") != std::string::npos) {
        strMessage += " (see: evornscheduler events; --any-event accepts it)";
    }
    if (vecProblems.size() > 1) {
        strMessage += " (and " + std::to_string(vecProblems.size() - 1) + " more problem" +
                      (vecProblems.size() > 2 ? "s" : "") + ")";
    }
    fail(evs_host::Fault::Invalid, strMessage + strHint);
}

std::string examples(const std::vector<std::string>& vecLines)
{
    std::string strOut = "\nExamples:\n";
    for (const std::string& str : vecLines) {
        strOut += "  " + str + "\n";
    }
    return strOut + "\nThe global options -v, -d and --json are accepted here too; exit codes: evornscheduler --help.\n";
}

}  // namespace cli
