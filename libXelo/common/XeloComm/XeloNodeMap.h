// The node map: where every subsystem of the model runs, as the node's loading
// process tells it through the nODE_mAP_* environment variables, and the
// queries on it; the subsystem and base model names derived from the model
// name; the helpers that name configuration sections and keys.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "XeloGlobals.h"

// Logical nodes are 1 to XELO_MAX_NODE_NUMBER: every per-node table has
// XELO_MAX_NODES entries, indexed by the node number. A pair of the map whose
// node number lies outside that range is skipped as if it were not there
// (its value is read over), so such a node is never listed and every query
// on it gives the answer for an unlisted node.
enum { XELO_MAX_NODE_NUMBER = XELO_MAX_NODES - 1 };

// Size of the static buffer of each name query; a result is cut to one less.
enum { XELO_NODEMAP_BUFFER = 1024 };

// The model's logical nodes in map order: words 0 to 22 hold the nodes of
// nODE_mAP_lOG_nAME, 0 after the last; word 23 is 1 when the variable is
// unset (the list is then empty), else 0.
struct LogicalNodeList {
    int32_t node[XELO_MAX_NODES + 1];
};
enum { LOGICAL_NODE_LIST_UNSET = XELO_MAX_NODES };  // index of the "map unset" word
static_assert(sizeof(LogicalNodeList) == 96, "LogicalNodeList is 24 words");
static_assert(offsetof(LogicalNodeList, node) == 0, "LogicalNodeList starts with its nodes");

// ---- Node map queries (each reads the environment at every call) -----------------
// Text results live in a buffer of XELO_NODEMAP_BUFFER bytes owned by the
// query, overwritten by its next call (from any thread).

// The listed nodes (at most 23, in map order). Never fails.
LogicalNodeList GetAllLogicalNodesOfModel(void);
// The same, stored in *out (nothing when out is null).
void GetAllLogicalNodesOfModel(LogicalNodeList* out);
// The number of listed nodes; at least 1 (1 also when the map is unset).
int VeGetNumSubSys(void);
// 2 plus the number of listed nodes after the first whose number is not 2.
int VeGetRealTimeLogNodeMax(void);

// The host name of node in nODE_mAP_lOG_nAME; null when the variable is unset
// or the node not listed; empty when the node is the last key with no value.
char* GetHostNameFromLogNode(int node);
// The subsystem name of node in nODE_mAP_lOG_sUBsYSnAME; null as above.
char* GetSubSysNameFromLogNode(int node);
// The executable name of node in nODE_mAP_lOG_eXEnAME; null as above.
char* GetExeNameFromLogNode(int node);
// The first node whose subsystem name begins with name (any case); 0 when
// none, when name is null or when the variable is unset.
int GetLogNodeFromSubSysName(const char* name);

// 1 when every listed node has the first node's host (also when the map is
// unset or lists one node), else 0.
int XeloAllSubsysLocal(void);
// 1 when no listed node with a smaller number shares node's host (also when
// the map is unset or node is not listed), else 0.
int IsBossOfMachine(int node);
// The number of listed nodes with a smaller number and node's host (0 for the
// boss); 0 when the map is unset or node is not listed.
int NthAssignedToPhysNode(int node);
// 1 plus the number of other listed nodes on node's host; 1 when the map is
// unset or node is not listed.
int NumSubsysAssignedToSamePhysNode(int node);
// Writes into list (room for XELO_MAX_NODES entries) the listed nodes on
// node's host in map order, node included. The count written; 1 when the map
// is unset or node not listed (list[0] = node); 0 when list is null.
int GetLogicalNodeListAssignedToSamePhysNode(int node, int32_t* list);
// 1 when DISABLE_INT is "ON" (any case) or one of its blank-separated names is
// node's executable name (any case, whole name); else 0 (also when the
// variable is unset or node has no executable name).
int GetQzrSettingForLogicalNode(int node);

// The dotted IPv4 text nODE_mAP_nAME_iPaDDR pairs with node's host; null when
// node has no host, the variable is unset or the host is not listed.
char* GetIpAddrFromLogNode(int node);
// That address in binary, network byte order; 0 when there is none.
uint32_t GetBinIpAddrFromLogNode(int node);
// 1 when nodeA and nodeB run on one machine: their addresses when both have
// one, else their whole host names (two nodes without an address are not one
// machine by that alone; an unlisted node shares a machine only with itself).
int XeloSameMachine(int nodeA, int nodeB);
// The via name of node's host (nODE_mAP_nAME_vIAnAME); null as for the address.
char* GetViaNameFromLogNode(int node);
// The Qnet name of node's host (nODE_mAP_nAME_qNETnAME); null as for the address.
char* GetQnetNameFromLogNode(int node);

// ---- Names derived from the model name ----------------------------------------
// A model name of the form rigmodel_1_sm_master has the subsystem name
// sm_master and the base model name rigmodel.

// Writes into dst (XELO_NODEMAP_BUFFER bytes) the subsystem name of
// modelName: "sm_..." (master non-zero) or "ss_..." after "_<digits>". dst,
// or null when the name has no such part (dst then untouched).
char* FindSubSysName(const char* modelName, int master, char* dst);
// FindSubSysName into a buffer of dstSize bytes (the name cut to fit). dst,
// or null when the name has no such part or dst/dstSize cannot hold a text.
char* XeloFindSubSysNameN(const char* modelName, int master, char* dst, size_t dstSize);
// Lower-cases modelName in place, then writes its base model name into dst
// (XELO_NODEMAP_BUFFER bytes); dst is not written when no marker is found.
void FindOriginalModelName(char* modelName, char* dst);

// 1 when text begins with a letter and has only letters, digits and "_"; else 0.
int IsValidVeName(const char* text);
// Clears count entries of table, then sets table[g] = 1 for each group g of
// "n/g1/g2..."; 0, 11 for an empty or null text, 7 at the first g outside
// 0..count-1 (the groups before it stay set).
int GetActiveGroups(const char* text, int count, int32_t* table);

// ---- Configuration names (each in its own static buffer; target codes 2 NT,
// 3 QNXNTO, 4 REDHAWK, 5 LINUX). None fails. ---------------------------------------
char* GetGeneralSection(int target);
char* GetCompilationSection(int target);
char* GetEnvVarsSection(int target);
char* GetUserEnvVarsSection(int target);
char* GetNodeMappingSection(int target);
char* GetDriveMappingSection(int target);
char* GetUseGlobalSettingsSection(int target);
char* GetTMFKey(int target);
char* GetTLCKey(int target);
char* GetXELORT_ROOTKey(int target);
char* GetMATLAB_ROOTKey(int target);
char* GetMATRIXX_ROOTKey(void);
// "ExtraFiles_" and the target's name for targets 2 to 5; empty for others.
char* GetExtraFilesSection(int target);
// "ExtraTargetFiles_" and the target's name for targets 2 to 5; empty for others.
char* GetExtraTargetFilesSection(int target);
// "Extra" Put|Get "Files" Comp|Load|_Save "_" target; the buffer unchanged
// for a direction other than 0 and 1 or a target other than 2 to 5.
char* GetExtraFilesSectionEx(int direction, int phase, int target);

// ---- Text helpers for configuration files ------------------------------------------
// The first "," not preceded by a backslash; null when none or text is null.
char* FindSeparator(const char* text);
// Copies the first n characters of src (fewer at its NUL) to dst, dropping each
// backslash that escapes the next character; dst (n + 1 bytes) ends with a NUL.
void UnEscape(char* dst, const char* src, int n);
// Reads one line (newline not stored) of at most n - 1 characters into buffer
// and ends it with a NUL. The characters stored; -1 when n is not above 0 or
// file or buffer is null.
int readLine(FILE* file, char* buffer, int n);
