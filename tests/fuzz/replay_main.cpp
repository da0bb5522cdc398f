// Runs a harness once on every file of the directories (searched
// recursively) and files it is given, without libFuzzer: the builds made
// with GCC (native, sanitizers, AArch64) replay the corpus through the very
// same checks. Fails when a check fails or when there was nothing to run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "check.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    std::vector<std::string> roots(argv + 1, argv + argc);
    if (roots.empty()) {
        fprintf(stderr, "usage: %s CORPUS-DIR-OR-FILE...\n", argv[0]);
        return 2;
    }

    std::vector<std::string> inputs;
    for (const std::string& root : roots) {
        std::error_code error;
        if (fs::is_directory(root, error)) {
            for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
                 it.increment(error))
                if (it->is_regular_file())
                    inputs.push_back(it->path().string());
        } else if (fs::is_regular_file(root, error)) {
            inputs.push_back(root);
        }
        if (error) {
            fprintf(stderr, "%s: %s: %s\n", argv[0], root.c_str(), error.message().c_str());
            return 2;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        fprintf(stderr, "%s: no inputs found\n", argv[0]);
        return 1;
    }

    LLVMFuzzerInitialize(&argc, &argv);
    for (const std::string& input : inputs) {
        fuzz::current_input = input;
        std::string bytes = fuzz::read_whole(input);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    fprintf(stderr, "%zu inputs replayed (%zu runs with an allocation failing), every check held\n",
        inputs.size(), fuzz::failed_allocation_runs);
    return 0;
}
