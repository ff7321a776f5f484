// The model seen as a function by the trim engine and the modal analysis:
// set its trim inputs and continuous states, step it until its trim outputs
// and state derivatives settle, read both; and the flight parameters of a
// multi-trim configuration.
#pragma once
#include <cstdio>

// The derivatives of the previous settling pass, one per state; allocated
// by each trim (VeTrim) and null outside one.
extern double* previous_dx;

// Writes the inputs into VeVectPtrInp and the states through VeVectPtrStates,
// then runs model steps (time reset to 0 and the timing record restored
// after each) until no output and no derivative moves by more than
// DBL_EPSILON, at most 30 passes. dx gets the derivatives of the settling
// pass, outputs the outputs seen at its start. Never fails: what still
// moves at pass 30 is reported to the step report and accepted.
void subsys_simout(int nIn, const double* inputs, int nSt, const double* states, double* dx, int nOut,
                   double* outputs, FILE* stepReport);
// The six flight-parameter keys of a multi-trim configuration, in the order
// of the multi-trim report's columns.
extern const char* const VeFlightKeys[6];
// Reads the six flight parameters from the [Configurations] section of the
// trim file named in morvexTrim. 0; 13 after its error.
int getMTrimInputs(double flight[6], const char* const keys[6]);
