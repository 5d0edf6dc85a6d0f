// BrackmoorSvc: the service program.
#include "service/host/host.h"

int wmain(int argc, wchar_t** argv) { return ServiceProgramMain(argc, argv); }
