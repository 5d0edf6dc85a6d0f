// Two actions that the rule editor and the Rules page call but other areas
// of the program own: the file-open dialog for a program and the user
// guide. Their owners fill these when they start; tests fill them for what
// they drive. While one is empty, its button or link does nothing.
#pragma once

#include <string>

class App;

struct UiLinks {
    // The file-open dialog for a program: true with the chosen path.
    bool (*chooseApplicationFile)(App& app, std::wstring& path) = nullptr;
    // The user guide for the language shown.
    void (*openHelp)(App& app) = nullptr;
};

// Process-wide, UI thread only.
extern UiLinks uiLinks;
