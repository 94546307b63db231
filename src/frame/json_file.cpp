// JSON documents as files and texts, and the library's whole-file read.
#include "frame/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "frame/log.h"
#include "frame/ops.h"
#include "frame/staged_file.h"

// Moves JSON between files, text and Json::Value, with limits on size and depth on the way in.
// Reading runs from readWholeFile to jsonFromText, and the caller's output is swapped in only
// after the last step has succeeded, so a failure leaves it as it was. Writing goes through
// jsonText, whose writers and stream, like the parser, belong to one thread and need no lock.
// jsonToFile completes a temporary file before it renames it into place.
static constexpr const char* kLogUnit = "util";

namespace {

// Reads the whole file; false when it cannot be opened or read (errno set)
// or holds more than cbMax bytes (EFBIG).
bool readWholeFile(const std::string& strPath, std::string& strOut, bool blFollowLinks, size_t cbMax = SIZE_MAX)
{
    int iFlags = O_RDONLY | O_CLOEXEC | (blFollowLinks ? 0 : O_NOFOLLOW);
    int fd = open(strPath.c_str(), iFlags);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool blStat = fstat(fd, &st) == 0;
    if (!blStat || S_ISDIR(st.st_mode)) {
        // A directory can be opened for reading, so it is turned away here as EISDIR. The error is
        // saved first because close may change errno.
        int iErrno = blStat ? EISDIR : errno;
        close(fd);
        errno = iErrno;
        return false;
    }
    std::string strData;
    // Refuses by the reported size before anything is read. The loop below still counts bytes,
    // since a file can grow meanwhile or report size 0, as those under /proc do.
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > cbMax) {
        close(fd);
        errno = EFBIG;
        return false;
    }
    if (st.st_size > 0) {
        strData.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int iErrno = errno;
            close(fd);
            errno = iErrno;
            return false;
        }
        if (n == 0) {
            break;
        }
        // strData never holds more than cbMax, so the subtraction cannot wrap, while a sum could.
        // With cbMax 10 and 8 bytes held, a read of 3 exceeds the 2 left and fails.
        if (static_cast<size_t>(n) > cbMax - strData.size()) {
            close(fd);
            errno = EFBIG;
            return false;
        }
        strData.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    strOut.swap(strData);
    return true;
}


// Made once: a builder's settings are a document of their own, and the
// engine writes a few texts per run.
const Json::StreamWriterBuilder& writerBuilder(bool blStyled)
{
    static const auto make = [](const char* szIndentation) {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = szIndentation;
        builder["emitUTF8"] = true;
        return builder;
    };
    static const Json::StreamWriterBuilder s_compact = make("");
    static const Json::StreamWriterBuilder s_styled = make("  ");
    return blStyled ? s_styled : s_compact;
}

// The writers and their stream are kept per thread as well: making them
// cost more than writing the few small texts of a run.
std::string jsonText(const Json::Value& jValue, bool blStyled)
{
    thread_local std::unique_ptr<Json::StreamWriter> t_pWriters[2];
    thread_local std::ostringstream t_out;
    std::unique_ptr<Json::StreamWriter>& pWriter = t_pWriters[blStyled ? 1 : 0];
    if (!pWriter) {
        pWriter.reset(writerBuilder(blStyled).newStreamWriter());
    }
    // The stream outlives the call: the previous text must go, and an error state left behind
    // would block this write.
    t_out.str(std::string());
    t_out.clear();
    pWriter->write(jValue, &t_out);
    return t_out.str();
}

}  // namespace

// Returns 0 with the text, 1 without logging when access cannot find the path, and -1 when it is
// there but cannot be read. On -1 the trailer logs the path after the check line, as it runs on
// return.
int evs::op::loadFile(std::string strFilePath, std::string& strOut)
{
    std::string strData;
    bool blRead = readWholeFile(strFilePath, strData, true);
    if (!blRead && access(strFilePath.c_str(), F_OK) != 0) {
        return 1;
    }
    evs::OnFailure trailer([&] { EVS_ERROR("strFilePath=%s", strFilePath.c_str()); });
    EVS_CHECK_AS(!blRead, "!in", -1);
    trailer.dismiss();
    strOut.swap(strData);
    return 0;
}

std::string evs::op::myto_string(const int& i)
{
    std::ostringstream oss;
    oss << i;
    return oss.str();
}

namespace evs {

int jsonDepth(const Json::Value& jValue, int iStop)
{
    // Each entry: a container and how deep it lies.
    std::vector<std::pair<const Json::Value*, int>> vecTodo;
    // Levels grow by one from parent to child, so a walk cut short at a non-negative iStop returns
    // exactly iStop + 1. With iStop 1, {"a":[[1]]} gives 2 although it is 3 deep.
    int iDepth = 0;
    if (jValue.isArray() || jValue.isObject()) {
        vecTodo.emplace_back(&jValue, 1);
    }
    while (!vecTodo.empty()) {
        const auto [pValue, iLevel] = vecTodo.back();
        vecTodo.pop_back();
        iDepth = std::max(iDepth, iLevel);
        if (iDepth > iStop) {
            return iDepth;
        }
        for (const Json::Value& jChild : *pValue) {
            if (jChild.isArray() || jChild.isObject()) {
                vecTodo.emplace_back(&jChild, iLevel + 1);
            }
        }
    }
    return iDepth;
}

bool jsonFromFile(Json::Value& jOut, const std::string& strPath, bool blFollowLinks)
{
    std::string strText;
    return readWholeFile(strPath, strText, blFollowLinks, kMaxJsonFileBytes) && jsonFromText(jOut, strText);
}

bool jsonFromText(Json::Value& jOut, const std::string& strText)
{
    static const Json::CharReaderBuilder s_builder = [] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["failIfExtra"] = true;
        // A repeated key is accepted and its last value wins: {"a":1,"a":2} reads as a = 2.
        builder["rejectDupKeys"] = false;
        builder["stackLimit"] = kMaxJsonReadDepth;
        return builder;
    }();
    // Kept per thread: a reader starts each parse afresh.
    thread_local std::unique_ptr<Json::CharReader> t_pReader(s_builder.newCharReader());
    Json::Value jValue;
    try {
        std::string strErrors;
        if (!t_pReader->parse(strText.data(), strText.data() + strText.size(), &jValue, &strErrors)) {
            return false;
        }
    } catch (const Json::Exception&) {
        // The reader throws, rather than fails, beyond its depth limit.
        return false;
    }
    jOut.swap(jValue);
    return true;
}

bool jsonToFile(const Json::Value& jValue, const std::string& strPath, bool blStyled)
{
    std::string strData = jsonText(jValue, blStyled);
    strData += '\n';
    // The temporary name lies in the target's directory because rename cannot cross file systems.
    std::string strTmp = strPath + ".XXXXXX";
    int fd = mkostemp(&strTmp[0], O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // mkostemp creates the file with mode 0600, so other users could not read it without this
    // change.
    bool blOk = writeAll(fd, strData) && fchmod(fd, 0644) == 0;
    // close stands first so that it runs even after a failed write, and its own failure, perhaps a
    // late write error, also prevents the rename.
    blOk = (close(fd) == 0) && blOk;
    if (!blOk || rename(strTmp.c_str(), strPath.c_str()) != 0) {
        int iErrno = errno;
        unlink(strTmp.c_str());
        errno = iErrno;
        return false;
    }
    return true;
}

std::string jsonToString(const Json::Value& jValue)
{
    return jsonText(jValue, false);
}

std::string jsonStyledText(const Json::Value& jValue)
{
    return jsonText(jValue, true) + '\n';
}

}  // namespace evs
