// The start options the command line gives the interactive program.
#pragma once

struct Options {
    bool tray = false;     // "/tray" or "--tray": the main window starts hidden
    bool updated = false;  // "--updated": started by the service after an installation
};
