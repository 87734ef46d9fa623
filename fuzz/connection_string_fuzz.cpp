// libFuzzer entry: the connection-string parser (checks in targets.h).
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    jetdb::fuzz::CheckConnectionString(data, size);
    return 0;
}
