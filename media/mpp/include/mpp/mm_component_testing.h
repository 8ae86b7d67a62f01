// Test seam of the component registry: tests register their own small
// components under names of their own, searched after brx_comp_table, to
// exercise the framework without the media components. Product code never
// calls this.
#pragma once

#include "mpp/mm_component.h"

// Adds (init non-NULL) or removes (init NULL) a test row; 0, or -1 when the
// name is in brx_comp_table or the test table is full.
int COMP_SetTestComponent(const char* name, COMP_INITTYPE init);
