/* BLAKE3's dispatch, with its processor-feature probe run once before main. Left to the first
 * hash, threads that hash at once for the first time all write the probe's cached answer: the
 * same value, but a data race all the same. */
#include "blake3_dispatch.c"

__attribute__((constructor)) static void quarrin_blake3_probe_features(void) { (void)get_cpu_features(); }
