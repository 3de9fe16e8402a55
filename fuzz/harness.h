// Shared pieces of the fuzz targets. One input holds the files of a run, the
// program's fatal stop ends that input only, and the globals are reset between inputs.
#ifndef QUORVEL_FUZZ_HARNESS_H
#define QUORVEL_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Separator of the parts of one input: mainparams, extraparams, data file.
#define FUZZ_SEP "\n@@@@\n"

// Once per process: a private temporary directory for the files of a run, and
// the program's messages to /dev/null (QUORVEL_FUZZ_STDOUT=1 keeps them).
void FuzzSetup();

// Splits an input at the separators into at most three parts.
std::vector<std::string> SplitInput(const uint8_t *data, size_t size);

// Writes the parts as mainparams, extraparams and data into the emptied private
// directory (a part the input lacks is a file that is not there), resets the
// globals and runs fn there. Returns 1 when fn returned, 0 when the program
// stopped it with Kill; the files the readers left open are then closed. The
// working directory is the private one only while fn runs, so that libFuzzer's
// own relative paths keep working.
int RunInput(const std::vector<std::string> &parts, void (*fn)());

#endif
