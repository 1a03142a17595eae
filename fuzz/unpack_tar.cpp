// gzip-compressed tar archives as a runtime download may hold them.
#include "install/archive.h"
#include "unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz_support::unpack_one(data, size, install::unpack_tar_gz);
}
