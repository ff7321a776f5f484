// CPU information of the target machine, read from the system page: the
// processor type, its clock rate, the number of processors and their mask,
// and the binding of the calling thread to a set of processors.
#pragma once
#include <cstdint>

// Stores the processor type of the system page's CPU entry in *out (nothing
// when out is null).
void GetCpuType(uint32_t* out);
// Stores the low 32 bits of the processor clock rate in cycles per second in
// *out (nothing when out is null).
void GetCpuSpeedHz(uint32_t* out);
// Stores the number of processors (the CPUs the program was started on) in
// *out. 0, or EINVAL when out is null.
int VeGetNumCpus(int32_t* out);
// Stores in *out a mask with bits 0 to n - 1 set for n processors (at least
// bit 0, all 32 bits from 32 processors on). 0, or the error of VeGetNumCpus.
int VeGetPhysCpuMask(uint32_t* out);
// The highest bit set in the processor mask (0 to 31); 1 when the mask cannot
// be read.
int VeHighestCpuNum(void);
// Binds the calling thread to the processors of mask (bit n = the machine's
// CPU n, the n-th CPU the program was started on). 0, or the error number
// (EINVAL for an empty mask or one that names none of the machine's CPUs).
int VeAssignCpuMask(uint32_t mask);
