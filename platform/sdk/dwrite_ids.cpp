// mingw-w64's libraries do not define DirectWrite's interface ids nor that of
// the shell's image lists; here they are defined once, from their headers.
#include <windows.h>
#include <initguid.h>
#include <dwrite.h>
#include <commctrl.h>
#include <commoncontrols.h>
