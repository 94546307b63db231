// JSON taken in and read back: how deep a value may nest, and texts that
// hold one value within that depth.
#include <unistd.h>

#include "frame/json_file.h"
#include "support/sandbox.h"

using evstest::nestedArrays;

TEST(JsonLimits, DepthCountsNestedContainers)
{
    // A scalar adds no level and a container counts itself even when empty, so 3 gives 0 and {}
    // gives 1.
    EXPECT_EQ(evs::jsonDepth(Json::Value(3)), 0);
    EXPECT_EQ(evs::jsonDepth(Json::Value(Json::objectValue)), 1);
    // The outer object, the array under "a", the object inside it and the empty object under "b"
    // make 4.
    EXPECT_EQ(evs::jsonDepth(evstest::parseJson(R"({"a":[1,{"b":{}}],"c":2})")), 4);
    EXPECT_EQ(evs::jsonDepth(nestedArrays(64)), 64);
    EXPECT_GT(evs::jsonDepth(nestedArrays(10000)), evs::kMaxJsonDepth);  // no recursion
}

TEST(JsonLimits, TextsAreOneValueWithinTheReadDepth)
{
    Json::Value jOut("untouched");
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"{\"a\":1}\n", true},
        {"  [1, 2]  \n\n", true},
        {"{\"a\":1} {\"b\":2}", false},
        {"{\"a\":1} trailing", false},
        {"[1] ]", false},
        {std::string(999, '[') + std::string(999, ']'), true},
        {std::string(5000, '[') + std::string(5000, ']'), false},
    };
    // Reading takes 999 levels and refuses 5000, far looser than the 64 levels the record store
    // accepts on writes. A refused text must leave the caller's value as it was.
    for (const Case& c : cases) {
        Json::Value jValue("untouched");
        EXPECT_EQ(evs::jsonFromText(jValue, c.text), c.ok) << c.text.substr(0, 40);
        if (!c.ok) {
            EXPECT_EQ(jValue, Json::Value("untouched"));
        }
    }
}
