// The change sources a directory handle tries, in order.
#pragma once

#include "change_source.h"

extern const ChangeSourceKinds CHANGE_SOURCE_KINDS;
