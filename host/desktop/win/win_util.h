// Small helpers shared by the Windows desktop units: UTF-8 <-> UTF-16 and the system's
// description of an error code, from the app level (the service uses them too).
#pragma once
#include <windows.h>

#include "app/win/wide_text.h"
