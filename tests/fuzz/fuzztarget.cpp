// One libFuzzer target: MELODECK_FUZZ_ENTRY names the entry of tests/support/fuzzentries.h
// that this program feeds (tests/fuzz/CMakeLists.txt builds one program per entry).

#include "support/fuzzentries.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // The network client and the preferences expect an application object.
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzzentries::MELODECK_FUZZ_ENTRY(
        QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
