// The kept inputs of the fuzz_connect_msg target.
#include <gtest/gtest.h>

#include "FuzzReplay.h"

#define LLVMFuzzerTestOneInput fuzz_connect_msg_one
#include "../../fuzz/fuzz_connect_msg.cpp"
#undef LLVMFuzzerTestOneInput

CONN_FUZZ_REPLAY_TEST(fuzz_connect_msg, fuzz_connect_msg_one)
