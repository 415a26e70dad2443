// The relay tests' harness (the relay as a child process, a stand-in central
// server, a raw client), compiled into the fault programs as well.
#include "relay/harness.cc"
