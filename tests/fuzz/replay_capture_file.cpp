// The kept inputs of the fuzz_capture_file target.
#include <gtest/gtest.h>

#include "FuzzReplay.h"

#define LLVMFuzzerTestOneInput fuzz_capture_file_one
#include "../../fuzz/fuzz_capture_file.cpp"
#undef LLVMFuzzerTestOneInput

CONN_FUZZ_REPLAY_TEST(fuzz_capture_file, fuzz_capture_file_one)
