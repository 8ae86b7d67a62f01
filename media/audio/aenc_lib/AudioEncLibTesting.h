// Test hook of the audio encoder library: makes one of its next
// allocations fail, so that tests can walk every failure path of
// AudioEncInit and of the codecs' Init.
#pragma once

// The `n`-th allocation from now (1-based) fails; 0 switches it off.
void AudioEncTestFailAllocation(int n);
