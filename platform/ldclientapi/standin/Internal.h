#pragma once

// What a flag source sees of the stand-in SDK: its state and the objects behind its handles, the
// flag source interface, the SDK's own log lines and its JSON reading. Not installed.

#include "Callbacks.h"
#include "FlagSource.h"
#include "Handles.h"
#include "Journal.h"
#include "Json.h"
#include "State.h"
