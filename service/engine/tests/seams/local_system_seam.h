// For tests that switch the process's identity: forget the engine's cached
// answer of IsLocalSystem. Linked into the tests only.
#pragma once

void ForgetLocalSystemForTesting();
