// The kept inputs of the fuzz_ping_service target.
#include <gtest/gtest.h>

#include "FuzzReplay.h"

#define LLVMFuzzerTestOneInput fuzz_ping_service_one
#include "../../fuzz/fuzz_ping_service.cpp"
#undef LLVMFuzzerTestOneInput

CONN_FUZZ_REPLAY_TEST(fuzz_ping_service, fuzz_ping_service_one)
