// The change sources a directory handle tries, in order.
#pragma once

#include "change_source.h"

// Every kind, in the order tried, or the one kind chosen.
ChangeSourceKinds ChangeSourceKindsInUse();

// Has every handle opened later use the kind of that name alone; null for
// every kind again. False for a name no kind has.
bool ChooseChangeSourceKind(const char* name);
