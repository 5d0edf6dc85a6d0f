/*
 * Defines the single shared instance; its function pointers start null.
 */
#include "ui/app/ui_links.h"

UiLinks uiLinks;
