// What the harnesses share: a sandbox root made once per process, log lines
// kept off the terminal, and the record stores over an in-memory database.
#ifndef EVS_FUZZ_SUPPORT_H
#define EVS_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "evornscheduler.h"

namespace evsfuzz {

// Makes the sandbox root (scripts/make-root) and points the library at it;
// log lines go to /dev/null. Idempotent.
void init();
const std::string& root();

// Both stores over one in-memory database with the installed definitions.
struct MemoryStore {
    MemoryStore();
    ~MemoryStore();
    void clear();  // removes every record
    sqlite3* pDb = nullptr;
    VornJsonDbApi* pApi = nullptr;
    VornJsonDbApi* pApiResult = nullptr;
};

// The input as text.
inline std::string text(const uint8_t* pData, size_t cbData)
{
    return std::string(reinterpret_cast<const char*>(pData), cbData);
}

}  // namespace evsfuzz

#endif
