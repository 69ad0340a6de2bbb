// The secure-desktop watch on X11. An X session has no separate secure input desktop.
#pragma once
#include "desktop/desktop_watch.h"
