// The I/O helper library of the executive: device access, DMA, lists and the
// Am9513 library live in their own files beside this one.
