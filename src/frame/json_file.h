// JSON documents as files and texts: bounded reads, depth limits, and
// writes that readers never see half done.
#ifndef EVS_FRAME_JSON_FILE_H
#define EVS_FRAME_JSON_FILE_H

#include <cstddef>
#include <string>

#include "evornscheduler.h"

namespace evs {

// Documents the library takes in (settings sections, records) may nest at
// most this many arrays and objects: nothing the scheduler stores needs more
// than a handful, and readers that recurse stay far from their stack's end.
constexpr int kMaxJsonDepth = 64;
// Texts and files read as JSON may nest deeper (what an older version
// stored), up to this many levels; deeper text does not parse.
constexpr int kMaxJsonReadDepth = 1000;
// JSON files (settings, table definitions, event list) larger than this are
// refused unread.
constexpr size_t kMaxJsonFileBytes = 16u << 20;

// The number of arrays and objects nested at the value's deepest point (a
// scalar 0, {} 1, {"a":[1]} 2); walks without recursion, and stops counting
// once beyond iStop.
int jsonDepth(const Json::Value& jValue, int iStop = kMaxJsonDepth);

// Parses the file's JSON text into jOut; false (jOut untouched) when the file
// cannot be read, is larger than kMaxJsonFileBytes or does not parse. With
// blFollowLinks false a symbolic link at the path is refused.
bool jsonFromFile(Json::Value& jOut, const std::string& strPath, bool blFollowLinks = true);
// Parses JSON text into jOut; false (jOut untouched) when it is not one JSON
// value (text after the value fails too) or nests deeper than
// kMaxJsonReadDepth. Never throws.
bool jsonFromText(Json::Value& jOut, const std::string& strText);
// Replaces the file with the value's JSON text (indented when blStyled): a new
// file is written beside it and renamed over it, so readers never see half a
// file and a link at the path is replaced, never followed. Mode 0644.
bool jsonToFile(const Json::Value& jValue, const std::string& strPath, bool blStyled);
// Compact JSON text; equal values give equal texts.
std::string jsonToString(const Json::Value& jValue);
// The indented text jsonToFile writes, line end included.
std::string jsonStyledText(const Json::Value& jValue);

}  // namespace evs

#endif
