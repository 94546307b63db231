// The library's file and text helpers: loading files, JSON files, numbers
// as text, and files never written through links.
#include <sys/stat.h>
#include <unistd.h>

#include "frame/descriptor.h"
#include "frame/json_file.h"
#include "frame/staged_file.h"
#include "support/sandbox.h"

using evstest::modeOf;
using evstest::readFile;
using evstest::StdoutCapture;
using evstest::writeFile;

// Runs the file and text helpers against real files in the sandbox. An output usually starts at a
// known value, so a case checks the return code and also whether a refused read left the caller's
// data alone. Link cases plant the symlink afresh before each write, because a successful write
// leaves a regular file at that name.
class Helpers : public evstest::Sandbox {};

TEST_F(Helpers, LoadFileCases)
{
    std::string out = "untouched";
    EXPECT_EQ(loadFile(root + "/missing", out), 1);
    EXPECT_EQ(out, "untouched");

    writeFile(root + "/empty", "");
    EXPECT_EQ(loadFile(root + "/empty", out), 0);
    EXPECT_EQ(out, "");

    // The explicit length 6 keeps the bytes after the NUL; built from the bare literal, the string
    // would end at "a".
    std::string binary("a\0b\r\n\xff", 6);
    writeFile(root + "/binary", binary);
    EXPECT_EQ(loadFile(root + "/binary", out), 0);
    EXPECT_EQ(out, binary);

    out = "untouched";
    StdoutCapture capture;
    EXPECT_EQ(loadFile(root + "/tmp", out), -1);  // a directory
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed [!in]"), std::string::npos) << log;
    EXPECT_NE(log.find("strFilePath=" + root + "/tmp"), std::string::npos) << log;
    EXPECT_EQ(out, "untouched");
}

TEST(Helpers2, MytoString)
{
    // The smallest int is built by subtraction because 2147483648 does not fit a 32-bit int.
    const std::pair<int, const char*> cases[] = {{-5, "-5"}, {0, "0"}, {42, "42"}, {2147483647, "2147483647"},
                                                 {-2147483647 - 1, "-2147483648"}};
    for (const auto& c : cases) {
        EXPECT_EQ(myto_string(c.first), c.second);
    }
}

TEST_F(Helpers, JsonFileRoundTripAndText)
{
    Json::Value v = evstest::parseJson(R"({"b":[1,true,null,"x\"y"],"a":{"n":-3,"f":1.5},"u":"Grüße"})");
    std::string file = root + "/doc.json";
    ASSERT_TRUE(evs::jsonToFile(v, file, true));
    EXPECT_EQ(modeOf(file), 0644);
    Json::Value back;
    ASSERT_TRUE(evs::jsonFromFile(back, file));
    EXPECT_EQ(back, v);
    EXPECT_EQ(evs::jsonToString(back), evs::jsonToString(v));
    // The same members in another order must give the same text, so texts can be compared as
    // values.
    EXPECT_EQ(evs::jsonToString(evstest::parseJson(R"({"x":1,"a":2})")),
              evs::jsonToString(evstest::parseJson(R"({"a":2, "x":1})")));

    writeFile(root + "/bad.json", "{ nope");
    Json::Value kept("kept");
    EXPECT_FALSE(evs::jsonFromFile(kept, root + "/bad.json"));
    EXPECT_EQ(kept, Json::Value("kept"));
}

TEST_F(Helpers, FilesAreNeverWrittenThroughLinks)
{
    std::string victim = root + "/victim";
    writeFile(victim, "precious");
    std::string link = root + "/tmp/planted";

    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_TRUE(evs::jsonToFile(Json::Value(1), link, true));
    EXPECT_EQ(readFile(victim), "precious");
    // Had the symlink survived, both reads would return the same text. Differing contents show
    // that the link itself was replaced.
    EXPECT_EQ(readFile(link), "1\n");

    unlink(link.c_str());
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    int fd = evs::createExclusive(link, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(evs::writeAll(fd, "echo hi\n"));
    close(fd);
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(readFile(link), "echo hi\n");
    EXPECT_EQ(modeOf(link), 0755);

    unlink(link.c_str());
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    Json::Value v;
    EXPECT_FALSE(evs::jsonFromFile(v, link, false));
}

TEST_F(Helpers, OwnedFilesAreReadOnlyWhenPlainAndSingle)
{
    std::string secret = root + "/secret";
    writeFile(secret, "root only", 0600);
    std::string out = "untouched";
    std::string plain = root + "/tmp/plain";
    writeFile(plain, "0123456789");
    EXPECT_EQ(evs::readOwnedFile(plain, out), 0);
    EXPECT_EQ(out, "0123456789");
    struct stat st;
    // With a limit of 4 only "0123" is returned, yet st_size still reports 10, so a caller can
    // tell that the text was cut.
    EXPECT_EQ(evs::readOwnedFile(plain, out, 4, &st), 0);
    EXPECT_EQ(out, "0123");
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(evs::readOwnedFile(root + "/tmp/none", out), 1);

    const std::string hard = root + "/tmp/hard", soft = root + "/tmp/soft", fifo = root + "/tmp/fifo";
    ASSERT_EQ(link(secret.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), soft.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    out = "untouched";
    // The hard link shares an inode with secret and so has a link count of 2. Each refusal gives
    // -1, distinct from the 1 of a missing file, and none may touch out.
    for (const std::string& refused : {hard, soft, fifo, root + "/tmp"}) {
        EXPECT_EQ(evs::readOwnedFile(refused, out), -1) << refused;
    }
    EXPECT_EQ(out, "untouched");
}
