// The trim file: the trim engine's preferences and, per trim input, output
// and continuous state, its freeze flag, starting value or target and
// perturbation, read in one pass from the top into the trim tables and the
// model's inputs, output signals and states just before a trim runs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The five preference names in the order of their lines.
extern const char* const szTrimPreferencesList[5];

// Reads the five preference lines from the open trim file at its position;
// each value goes to its destination as soon as its line is read (note the
// argument order differs from the lines'). 0; 13 when a line is missing,
// too long or does not begin with its name; 22 when the file or a
// destination is null. Prints nothing.
int ReadTrimPreferences(FILE* file, double* inputPerturbation, double* relaxationFactor, double* statePerturbation,
                        double* tolerance, int32_t* maxIteration);
// Applies the defaults to every trim input (frozen at 0.0, perturbation
// 0.001), output (free, target 0.0) and state (frozen at 0.0, derivative
// floating, perturbation 0.001, no random process). Never fails.
void TrimInit(void);
// Reads the trim file named in morvexTrim into morvexTrim's preferences,
// the Flight_Trimming positions, the trim tables and the model values they
// refer to, field by field, and closes it; *modal gets the modal-analysis
// flag. 0; 13 (after its error) when the file is missing or malformed; 12
// when the Flight_Trimming table cannot be sized. What was applied before
// the failing field stays. When message is given it receives the text of
// the error that ended the read (cut to size - 1 characters), or is made
// empty.
int VeReadTrimFile(uint8_t* modal, char* message = nullptr, size_t size = 0);
