// The model's symbols for the targets that run no model: the executive's
// library refers to them; here there are no parameters, signals or work
// vectors, and a step does nothing. Included by one source of each target.
#pragma once
#include "simstruc.h"

int_T xeloSizeRTP = 0;
int_T xeloSizeBlockIO = 0;
int_T xeloSizeDwork = 0;
void MdlOutputs(int_T) {}
void MdlUpdate(int_T) {}
