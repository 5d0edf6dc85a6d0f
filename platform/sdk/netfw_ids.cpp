// mingw-w64's libraries do not define the firewall policy's class and
// interface ids; here they are defined once, from its own header.
#include <windows.h>
#include <initguid.h>
#include <netfw.h>
