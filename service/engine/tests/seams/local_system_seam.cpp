/*
 * Resets the engine's cached identity by storing 0 in its state.
 */
#include "service/engine/tests/seams/local_system_seam.h"

#include "service/engine/wfp_identity.h"

void ForgetLocalSystemForTesting() { wfp_identity::localSystemState.store(0); }
