// The kept inputs of the fuzz_session_header target.
#include <gtest/gtest.h>

#include "FuzzReplay.h"

#define LLVMFuzzerTestOneInput fuzz_session_header_one
#include "../../fuzz/fuzz_session_header.cpp"
#undef LLVMFuzzerTestOneInput

CONN_FUZZ_REPLAY_TEST(fuzz_session_header, fuzz_session_header_one)
