// libFuzzer target for the bridge's request parser and download decoder.

#include "bridge_input_check.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const char* problem = bridge_fuzz::violation(bytes)) {
        std::fprintf(stderr, "bridge input property broken: %s\n", problem);
        __builtin_trap();
    }
    return 0;
}
