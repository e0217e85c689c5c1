// The platform surface the core is written against: the real Windows headers
// on Windows, our own declarations of the same names elsewhere.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <exdisp.h>
#include <mshtml.h>
#include <oleacc.h>
#include <servprov.h>
#include <shellapi.h>
#include <shlguid.h>
#include <windows.h>
#else
#include "posix/ComBase.h"
#include "posix/MsHtml.h"
#include "posix/WinUser.h"
#endif
