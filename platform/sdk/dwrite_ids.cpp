// mingw-w64's libraries do not define DirectWrite's interface ids; here they
// are defined once, from its own header.
#include <windows.h>
#include <initguid.h>
#include <dwrite.h>
