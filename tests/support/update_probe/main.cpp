// A launcher build in miniature for the self-update tests of a plain program, whose own file the
// system names. It removes the old copy an update left, as the launcher does at every start; then,
// without arguments, it leaves the file UPDATE_PROBE_MARKER to show that it runs; with arguments
// it applies each file in turn as an update of itself, as the page's retries do within one
// process, and prints one line per try: "ok" or the error text.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "update.h"

int main(int argc, char** argv) {
    // As the launcher does first at every start.
    update::cleanup_old();
    if (argc == 1) {
        const char* marker = std::getenv("UPDATE_PROBE_MARKER");
        if (marker != nullptr) std::ofstream(marker) << "probe\n";
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        auto applied = update::apply(argv[i]);
        std::printf("%s\n", applied ? "ok" : applied.error().c_str());
    }
    return 0;
}
