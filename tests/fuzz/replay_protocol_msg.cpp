// The kept inputs of the fuzz_protocol_msg target.
#include <gtest/gtest.h>

#include "FuzzReplay.h"

#define LLVMFuzzerTestOneInput fuzz_protocol_msg_one
#include "../../fuzz/fuzz_protocol_msg.cpp"
#undef LLVMFuzzerTestOneInput

CONN_FUZZ_REPLAY_TEST(fuzz_protocol_msg, fuzz_protocol_msg_one)
