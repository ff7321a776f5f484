// The Simulink stand-in: loads a host-side S-function library, declares the
// block through its methods as Simulink does (dialog parameters, sizes,
// proposed port dimensions, frame data and data types, sample times), then
// runs it hit by hit (outputs, then update), keeping every output buffer
// between calls (0 at start, guard words after it) and capturing what the
// S-function prints. Every refusal and error is reported in the stand-in's
// error text the way Simulink reports it: "Error in S-function '<name>': ...".
// Hazards: one thread drives every simulation of the process (the MEX
// library's capture and error exit are process-wide).
#pragma once
#include <string>
#include <vector>

#include "mex_host.h"
#include "simstruc.h"

// Guard doubles after every output buffer and their bit pattern.
constexpr int kSimulinkStandinGuardWords = 4;
constexpr unsigned long long kSimulinkStandinGuard = 0x7ff4deadbeef5a5aull;

struct SimulinkStandin {
    void* library = nullptr;
    XeloMexFunction entry = nullptr;
    std::string name;                       // the S-function's name (the library's file name less its suffix)
    std::vector<std::vector<double>> parameters;  // dialog parameters, each a 1 x n row
    int portLimit = MEX_MAX_PORTS;          // the most ports per direction accepted
    SimStruct S{};
    std::vector<const mxArray*> parameterArrays;
    mxArray* methodCode = nullptr;          // the 1 x 1 array that carries the method code
    std::vector<std::vector<double>> inputs;    // one buffer per input port
    std::vector<std::vector<double>> outputs;   // one buffer per output port, guard words after it
    std::vector<double> discStates;
    long long hits = 0;                     // hits run so far
    std::string text;                       // what the S-function printed during the last hit
    std::string error;                      // the last failure's report
};

// Loads the library at path and finds its mexFunction. 0, or 1 with the error.
int SimulinkStandinLoad(SimulinkStandin* sl, const char* path);
// Calls the method of the code with S->call as set; 0, or 1 when it ended in
// mexErrMsgTxt or left an error status (both reported in sl->error).
int SimulinkStandinCall(SimulinkStandin* sl, int code);
// mdlInitializeSizes and the checks Simulink makes of what it declared.
int SimulinkStandinDeclare(SimulinkStandin* sl);
// Proposes port dimensions (the declared ones), frame data (sample-based) and
// data types (double) through the methods, takes the sample times, checks
// that every port is a real double signal of known width, makes the buffers
// and states and initialises the conditions.
int SimulinkStandinPrepare(SimulinkStandin* sl);
// Declare, then prepare.
int SimulinkStandinInitialize(SimulinkStandin* sl);
// Proposals through the port methods, as Simulink makes them while it
// propagates: dimensions (dims null for a vector), a data type, frame data.
int SimulinkStandinProposeDimensions(SimulinkStandin* sl, bool input, int port, int width, int numDims,
                                     const int* dims);
int SimulinkStandinProposeDataType(SimulinkStandin* sl, bool input, int port, DTypeId type);
int SimulinkStandinProposeFrameData(SimulinkStandin* sl, int port, Frame_T frameData);
// One sample hit at offset + hits x sample time: outputs, then update; the
// printed text in sl->text. Fails on an error or a guard word overwritten.
int SimulinkStandinHit(SimulinkStandin* sl);
// mdlTerminate, then the library is closed and the simulation's own arrays
// freed (what the S-function allocated goes with XeloMexReleaseAll).
void SimulinkStandinUnload(SimulinkStandin* sl);
