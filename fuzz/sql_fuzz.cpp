// libFuzzer entry: tokenizing, translating and reading simple SELECTs (checks
// in targets.h).
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    jetdb::fuzz::CheckSql(data, size);
    return 0;
}
