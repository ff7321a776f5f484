// The trim control module of a program that has a model: the analysis load
// and the trim request behind MorvexInit and CallTrim (XeloMorvex.h). It
// steps the model, so only a program with a model links it, by installing
// it before the step loop.
#pragma once

struct SimStruct;

// Makes MorvexInit and CallTrim the two functions below.
void XeloTrimControl_Install(void);
// MorvexInit of XeloMorvex.h.
int XeloTrimControl_MorvexInit(SimStruct* model);
// CallTrim of XeloMorvex.h.
int XeloTrimControl_CallTrim(void);
