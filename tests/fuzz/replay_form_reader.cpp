// The kept inputs of the fuzz_form_reader target.
#include <gtest/gtest.h>

#include "FuzzReplay.h"

#define LLVMFuzzerTestOneInput fuzz_form_reader_one
#include "../../fuzz/fuzz_form_reader.cpp"
#undef LLVMFuzzerTestOneInput

CONN_FUZZ_REPLAY_TEST(fuzz_form_reader, fuzz_form_reader_one)
