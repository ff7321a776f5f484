// Runs a trim of the trim test model's cubic variant for the oracle script,
// in the working directory: writes the model's .io and .states files, loads
// the model for analysis and trims it from the trim file named by its
// argument. Prints the result and the trimmed x0 and u0 with 17 digits;
// the steps' norms are in the trim report file.
#include <cstdio>
#include <cstring>
#include <string>

#include "XeloGlobals.h"
#include "XeloMorvex.h"
#include "XeloNodeMap.h"
#include "XeloTrimControl.h"
#include "rt_sim.h"
#include "xelo_trimmodel.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    SimStruct* S = XeloTrimTest_1_sm_Master();
    if (rt_InitTimingEngine(S)) return 2;
    pModelSimStruct = S;
    MODEL_NAME = strdup("XeloTrimTest_1_sm_Master");
    static double* outputs[XELO_TRIMMODEL_OUTPUTS];
    for (int i = 0; i < XELO_TRIMMODEL_OUTPUTS; i++) outputs[i] = &XeloTrimTest_y[i];
    VeVectPtrInp = XeloTrimTest_u;
    VeVectPtrOutp = outputs;
    char copy[XELO_NODEMAP_BUFFER] = "XeloTrimTest_1_sm_Master", base[XELO_NODEMAP_BUFFER] = "";
    FindOriginalModelName(copy, base);
    FILE* f = fopen((std::string(base) + ".io").c_str(), "w");
    fputs("[Size]\nInputs=3\nOutputs=3\n\n[Inputs]\n0=u0\n1=u1\n2=u2\n\n[Outputs]\n0=y0\n1=y1\n2=y2\n", f);
    fclose(f);
    f = fopen((std::string(base) + ".states").c_str(), "w");
    fputs("[Size]\nNumContStates=1\nNumDiscStates=0\n\n[ContStates]\n0=x0\n", f);
    fclose(f);
    morvexOnTarget = 1;
    if (XeloTrimControl_MorvexInit(S) != 0) return 3;
    snprintf(morvexTrim.fileName, sizeof morvexTrim.fileName, "%s", argv[1]);
    morvexTrim.reportSwitch = 1;
    const int r = XeloTrimFromFile();
    printf("%d %.17g %.17g\n", r, XeloTrimTest_x[0], XeloTrimTest_u[0]);
    XeloMorvexClose();
    free(MODEL_NAME);
    return 0;
}
