// The library's boundary: null handles, memory exhaustion and exceptions
// become failures with a check line.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/sandbox.h"

using evstest::exists;
using evstest::readFile;
using evstest::StdoutCapture;
using evstest::writeFile;

class Boundary : public evstest::Sandbox {};

TEST_F(Boundary, NullHandlesFailWithACheckLine)
{
    openStore();
    Json::Value jIn(Json::objectValue), jOut;
    jIn["event"] = "ev";
    jIn["task_name"] = "T";
    jIn["relate_type"] = 0;
    struct Case {
        const char* szName;
        std::function<int()> call;
        const char* szCondition;
    };
    const std::vector<Case> cases = {
        {"runByEvent pApi", [&] { return runByEvent(nullptr, pApiResult, jIn, pDb); }, "!pApi"},
        {"runByEvent pApiResult", [&] { return runByEvent(pApi, nullptr, jIn, pDb); }, "!pApiResult"},
        {"runByEvent pDb", [&] { return runByEvent(pApi, pApiResult, jIn, nullptr); }, "!pDb"},
        {"runTaskOne pApi", [&] { return runTaskOne(jIn, nullptr, pApiResult, pDb); }, "!pApi"},
        {"recListRelate pApi", [&] { return recListRelate(nullptr, jIn, jOut, pDb); }, "!pApi"},
        {"recListRelate pDb", [&] { return recListRelate(pApi, jIn, jOut, nullptr); }, "!pDb"},
        {"recListRelateEx pDb",
         [&] { return recListRelateEx(pApi, jIn, jOut, nullptr, true, "", true); }, "!pDb"},
        {"recCreate pApi", [&] { return recCreate(nullptr, jIn, jOut); }, "!pApi"},
        {"recUpdate pDb", [&] { return recUpdate(pApi, jIn, nullptr); }, "!pDb"},
        {"recDelete pApi", [&] { return recDelete(nullptr, jIn, pDb); }, "!pApi"},
        {"recDelete pDb", [&] { return recDelete(pApi, jIn, nullptr); }, "!pDb"},
        {"recUpdateSubtree pDb", [&] { return recUpdateSubtree(pApi, jIn, nullptr, 1); }, "!pDb"},
        {"recResultGetFile pApiResult", [&] { return recResultGetFile(nullptr, jIn, jOut); }, "!pApiResult"},
        {"initConfig ppDb", [&] { return initConfig("task", jOut, nullptr, &pApi); }, "!ppDb"},
        {"freeConfig ppApiResult", [&] { return freeConfig(&pDb, &pApi, nullptr); }, "!ppApiResult"},
    };
    for (const Case& c : cases) {
        StdoutCapture capture;
        EXPECT_EQ(c.call(), -1) << c.szName;
        std::string log = capture.take();
        EXPECT_NE(log.find(std::string("Failed [") + c.szCondition + "]"), std::string::npos)
            << c.szName << ": " << log;
    }
    EXPECT_FALSE(storedTask("T").isObject());  // nothing was created
}

// Memory running out inside an operation (a copy of a large section, with
// the address space limited) is a check line and the failure value, not an
// exception that ends the host.
TEST_F(Boundary, OutOfMemoryBecomesAFailure)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit would leave";
#endif
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Json::Value jIn(Json::objectValue);
        jIn["type"] = "evornscheduler";
        jIn["big"] = std::string(256u << 20, 'x');
        long lPages = 0;
        if (FILE* fp = fopen("/proc/self/statm", "r")) {
            if (fscanf(fp, "%ld", &lPages) != 1) {
                lPages = 0;
            }
            fclose(fp);
        }
        // Room for what runs now and some more, not for a second copy.
        const rlim_t cbLimit = static_cast<rlim_t>(lPages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
        struct rlimit rl = {cbLimit, cbLimit};
        if (lPages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) {
            _exit(3);
        }
        blLogToStdout = true;
        StdoutCapture capture;
        const int iRet = configSet(jIn);
        const std::string strLog = capture.take();
        // The JSON library reports a failed allocation with an exception of its own.
        const bool blLine = strLog.find("Failed [configSet threw: ") != std::string::npos;
        if (!blLine) {
            fprintf(stderr, "%s\n", strLog.c_str());
        }
        _exit(iRet == -1 && blLine ? 0 : (iRet == -1 ? 2 : 1));
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(iStatus)) << iStatus;  // an uncaught bad_alloc aborts
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
    EXPECT_FALSE(exists(path(EVORN_SCHEDULER_CONFIG_PATH)));
}

// What the JSON library throws (a settings file nested deeper than it reads)
// becomes a check line and the failure value, never an exception.
TEST_F(Boundary, ThrownExceptionsBecomeFailures)
{
    writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), std::string(5000, '[') + std::string(5000, ']'));
    Json::Value jNull, jOut, jSection(Json::objectValue);
    jSection["type"] = "other";
    StdoutCapture capture;
    EXPECT_EQ(configGet(jNull, jOut), -1);
    EXPECT_EQ(configSet(jSection), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed ["), std::string::npos) << log;
    EXPECT_EQ(readFile(path(EVORN_SCHEDULER_CONFIG_PATH)), std::string(5000, '[') + std::string(5000, ']'));
}
